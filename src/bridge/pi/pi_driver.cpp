// PiDriver's own commands: the launch arguments, the opening get_state, the model settings
// queue written one command at a time, prompts and aborts, and what the driver makes of the
// "response" lines that answer them.

#include "bridge/pi/pi_driver.hpp"

#include <utility>

#include "bridge/base/driver_json.hpp"

namespace brind::bridge {

using Json = nlohmann::json;
using agent::AgentEvent;

namespace {

bool pi_has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// A thinking level pi is sent: present, not empty, not "ultrathink" (a word of another
// program's prompts, which is no level here).
bool pi_level_counts(const std::optional<std::string>& effort) {
    return effort && !effort->empty() && *effort != "ultrathink";
}

// A resume reference goes onto pi's command line, so one that could read as a flag, or that
// holds a control character, is not passed: the chat starts afresh instead.
bool pi_resume_usable(std::string_view reference) {
    if (reference.empty() || reference.front() == '-') return false;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const auto c = static_cast<unsigned char>(reference[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, the C1 controls, in UTF-8.
        if (c == 0xc2 && i + 1 < reference.size() && static_cast<unsigned char>(reference[i + 1]) <= 0x9f) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> pi_model_value(const Json& model) {
    const std::string* provider = string_of(find_member(model, "provider"));
    const std::string* id = string_of(find_member(model, "id"));
    if (!provider || !id) return std::nullopt;
    return *provider + "/" + *id;
}

Json pi_ui_answer(const Json& input, bool allow) {
    const Json* id = find_member(input, "id");
    Json answer{{"type", "extension_ui_response"}, {"id", id ? *id : Json(nullptr)}};
    const std::string* method = string_of(find_member(input, "method"));
    const bool usable = id && !id->is_null() && !json_value_text(*id).empty() && method;
    allow = allow && usable;
    if (method && *method == "confirm") {
        answer["confirmed"] = allow;
        return answer;
    }
    const Json* options = find_member(input, "options");
    if (allow && method && *method == "select" && options && options->is_array() && !options->empty() &&
        options->front().is_string()) {
        answer["value"] = options->front();
        return answer;
    }
    answer["cancelled"] = true;
    return answer;
}

PiDriver::PiDriver(std::vector<std::string> base_args, std::string chat_session)
    : base_args_(std::move(base_args)), chat_session_(std::move(chat_session)) {}

AgentEvent PiDriver::event(AgentEvent::Body body) const { return AgentEvent{chat_session_, std::move(body)}; }

Json PiDriver::pi_command(std::string_view type, const Json& params) {
    Json command{{"id", bridge_id_counter().take_id()}, {"type", type}};
    if (params.is_object())
        for (const auto& [key, value] : params.items()) command[key] = value;
    return command;
}

std::vector<std::string> PiDriver::do_launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                                  const TurnSettings&) {
    std::vector<std::string> args = base_args_;
    // pi asks nothing before a step, so the chat's mode is kept by the tools it is given.
    switch (mode) {
        case Mode::ask:
        case Mode::plan: args.insert(args.end(), {"--tools", std::string(k_pi_read_tools)}); break;
        case Mode::auto_: args.insert(args.end(), {"--tools", std::string(k_pi_edit_tools)}); break;
        case Mode::full: args.insert(args.end(), {"--tools", std::string(k_pi_all_tools)}); break;
    }
    mode_notice_due_ = mode == Mode::ask || mode == Mode::auto_;
    if (resume_id) {
        const std::string_view reference = trim(*resume_id);
        if (pi_resume_usable(reference)) args.insert(args.end(), {"--session", std::string(reference)});
    }
    return args;
}

SetupBatch PiDriver::do_open(std::string_view, const std::optional<std::string>&, Mode mode,
                             const TurnSettings& settings) {
    mode_ = mode;
    open_settings_ = settings;
    had_model_ = pi_has_text(settings.model);
    had_level_ = pi_level_counts(settings.effort);
    return send_batch({pi_command("get_state")});
}

SetupBatch PiDriver::send_batch(std::vector<Json> commands) {
    if (commands.empty()) return {};
    Json first = std::move(commands.front());
    commands.erase(commands.begin());
    const std::string id = string_or(find_member(first, "id"));
    queued_ = std::move(commands);
    pending_id_ = id;
    batch_id_ = id;
    SetupBatch batch;
    batch.messages.push_back(std::move(first));
    batch.await_ids.push_back(id);
    return batch;
}

std::vector<Json> PiDriver::settings_commands(const std::optional<std::string>& model,
                                              const std::optional<std::string>& level, const TurnSettings& desired) {
    std::vector<Json> commands;
    bool model_set = false;
    if (pi_has_text(desired.model) && (!model || *model != *desired.model)) {
        const std::string& wanted = *desired.model;
        const std::size_t slash = wanted.find('/');
        if (slash == std::string::npos) {
            // Said, not dropped in silence: the chat keeps pi's current model.
            notices_.push_back("Pi names its models provider/model; " + text::lossy_utf8(wanted) + " was not applied.");
        } else {
            commands.push_back(pi_command("set_model", Json{{"provider", text::lossy_utf8(wanted.substr(0, slash))},
                                                            {"modelId", text::lossy_utf8(wanted.substr(slash + 1))}}));
            model_set = true;
        }
    }
    if (pi_level_counts(desired.effort) && (model_set || !level || *level != *desired.effort))
        commands.push_back(pi_command("set_thinking_level", Json{{"level", text::lossy_utf8(*desired.effort)}}));
    return commands;
}

SetupBatch PiDriver::do_apply_settings(const TurnSettings& last, const TurnSettings& next) {
    const std::optional<std::string> model = pi_has_text(last.model) ? last.model : std::nullopt;
    const std::optional<std::string> level = pi_level_counts(last.effort) ? last.effort : std::nullopt;
    return send_batch(settings_commands(model, level, next));
}

bool PiDriver::do_needs_restart(const TurnSettings& last, const TurnSettings& next) {
    if ((had_model_ || pi_has_text(last.model)) && !pi_has_text(next.model)) return true;
    return (had_level_ || pi_level_counts(last.effort)) && !pi_level_counts(next.effort) && next.model == last.model;
}

std::vector<Json> PiDriver::do_prompt(std::string_view text, const TurnSettings&) {
    text_streamed_ = false;
    reply_text_.clear();
    turn_error_.reset();
    turn_active_ = true;
    awaiting_start_ = true;
    abort_id_.reset();
    Json command = pi_command("prompt", Json{{"message", text::lossy_utf8(text)}});
    prompt_id_ = string_or(find_member(command, "id"));
    return {std::move(command)};
}

std::vector<Json> PiDriver::do_interrupt() {
    Json command = pi_command("abort");
    abort_id_ = string_or(find_member(command, "id"));
    return {std::move(command)};
}

Json PiDriver::do_answer(std::string_view, bool allow, const Json& input) { return pi_ui_answer(input, allow); }

std::optional<std::string> PiDriver::do_session_id() const { return pi_session_; }

DriverOutputs PiDriver::record_model(const Json& model) {
    const std::optional<std::string> value = pi_model_value(model);
    if (!value) return {};
    model_ = *value;
    const std::optional<std::uint64_t> window = count_of(find_member(model, "contextWindow"));
    if (!window || *window == 0) return {};
    context_windows_[*value] = *window;
    DriverOutputs out;
    out.emplace_back(ContextWindow{*value, *window});
    return out;
}

DriverOutputs PiDriver::take_batch_ack() {
    DriverOutputs out;
    if (batch_id_) out.emplace_back(Acknowledged{std::move(*batch_id_)});
    batch_id_.reset();
    return out;
}

DriverOutputs PiDriver::on_response(const Json& message) {
    const std::string id = string_or(find_member(message, "id"));
    const bool success = flag_of(find_member(message, "success")).value_or(false);
    const std::string error = string_or(find_member(message, "error"), "no reason given");
    const std::string command = string_or(find_member(message, "command"));
    const Json* found = find_member(message, "data");
    const Json data = found ? *found : Json(nullptr);

    DriverOutputs out;
    auto append = [&out](DriverOutputs more) {
        for (auto& o : more) out.push_back(std::move(o));
    };
    if (success && command == "get_state") {
        const std::string* file = string_of(find_member(data, "sessionFile"));
        const std::string* chosen = file ? file : string_of(find_member(data, "sessionId"));
        if (chosen && !chosen->empty()) pi_session_ = *chosen;
        if (const Json* model = find_member(data, "model")) append(record_model(*model));
    }
    if (success && command == "set_model") append(record_model(data));

    if (prompt_id_ && *prompt_id_ == id) {
        prompt_id_.reset();
        on_prompt_answer(success, error, data, out);
    } else if (abort_id_ && *abort_id_ == id) {
        abort_id_.reset();
        on_abort_answer(out);
    } else if (pending_id_ && *pending_id_ == id) {
        pending_id_.reset();
        on_setting_answer(success, command, error, data, out);
    }
    return out;
}

void PiDriver::on_prompt_answer(bool success, const std::string& error, const Json& data, DriverOutputs& out) {
    if (success) {
        if (string_or(find_member(data, "disposition")) == "handled") {
            turn_active_ = false;
            awaiting_start_ = false;
            for (auto& o : end_pi_turn(false)) out.push_back(std::move(o));
        }
    } else {
        turn_active_ = false;
        awaiting_start_ = false;
        out.emplace_back(event(AgentEvent::Error{"Pi did not take the message: " + error, "bridge_failed"}));
        out.emplace_back(TurnDone{});
    }
}

void PiDriver::on_abort_answer(DriverOutputs& out) {
    if (!turn_active_) return;
    turn_active_ = false;
    aborted_ = true;
    awaiting_start_ = false;
    out.emplace_back(TurnDone{});
}

// The state the opening asked for queues the commands that bring the settings about; a
// failed command (but a thinking level pi does not take) ends the opening; else the next
// queued command goes out, or the batch is acknowledged when none is left.
void PiDriver::on_setting_answer(bool success, const std::string& command, const std::string& error,
                                 const Json& data, DriverOutputs& out) {
    auto append = [&out](DriverOutputs more) {
        for (auto& o : more) out.push_back(std::move(o));
    };
    if (success && command == "get_state" && open_settings_) {
        const TurnSettings taken = std::move(*open_settings_);
        open_settings_.reset();
        const Json* model = find_member(data, "model");
        const std::optional<std::string> current = model ? pi_model_value(*model) : std::nullopt;
        const std::string* level = string_of(find_member(data, "thinkingLevel"));
        queued_ = settings_commands(current, level ? std::optional<std::string>(*level) : std::nullopt, taken);
    } else if (!success && command != "set_thinking_level") {
        queued_.clear();
        out.emplace_back(Fatal{command == "set_model"
                                   ? "Pi could not switch to that model (" + error +
                                         "). Pick another model, then try again."
                                   : "Pi did not start properly (" + error +
                                         "). Run `pi` once in a terminal to check it, then try again."});
        append(take_batch_ack());
        return;
    }
    if (!queued_.empty()) {
        Json next = std::move(queued_.front());
        queued_.erase(queued_.begin());
        const std::string* next_id = string_of(find_member(next, "id"));
        pending_id_ = next_id ? std::optional<std::string>(*next_id) : std::nullopt;
        out.emplace_back(Send{std::move(next)});
    } else {
        append(take_batch_ack());
    }
}

}  // namespace brind::bridge
