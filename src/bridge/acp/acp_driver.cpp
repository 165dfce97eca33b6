#include "bridge/acp/acp_driver.hpp"

#include <array>
#include <utility>

#include "bridge/base/driver_json.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 10> k_acp_sign_in_phrases{
    "not authenticated", "unauthenticated", "authentication required", "authentication failed", "unauthorized",
    "login required",    "sign in",         "log in",                  "invalid api key",       "401",
};

constexpr std::array<std::string_view, 3> k_ask_candidates{"default", "agent", "build"};
constexpr std::array<std::string_view, 2> k_auto_candidates{"autoedit", "acceptedits"};
constexpr std::array<std::string_view, 3> k_full_candidates{"yolo", "bypasspermissions", "fullaccess"};
constexpr std::array<std::string_view, 1> k_plan_candidates{"plan"};
constexpr std::array<std::string_view, 5> k_permissive_modes{"yolo", "autoedit", "fullaccess", "acceptedits",
                                                             "bypasspermissions"};

// The file stem of the part after the last "/" or "\": the text before the last dot, unless
// that dot is the first character.
std::string program_stem(std::string_view command) {
    const auto slash = command.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

// Stores `key` = `value` in `slot`, which becomes an object when it was null. A value of
// another type (an agent that sent a non-object) is left alone.
void set_member(Json& slot, const char* key, Json value) {
    if (slot.is_null()) slot = Json::object();
    if (slot.is_object()) slot[key] = std::move(value);
}

std::optional<std::string> nonblank(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

Json send_setting(AcpState& state, std::string method, Json params, std::uint8_t kind) {
    AcpPending pending{.kind = AcpPending::Kind::setting, .load = false, .method = method, .value = params,
                       .setting = kind};
    return acp_request(state, method, std::move(params), std::move(pending));
}

Json session_params(const AcpState& state) { return Json{{"sessionId", state.acp_session.value_or("")}}; }

// The model: by the agent's model option, else by its model list.
std::optional<Json> model_setting_request(AcpState& state, std::uint8_t kind) {
    const auto wanted = nonblank(state.desired_model);
    if (!wanted || *wanted == acp_current_model(state)) return std::nullopt;
    if (const Json* option = find_model_option(state.config_options)) {
        Json params = session_params(state);
        params["configId"] = option->contains("id") ? (*option)["id"] : Json(nullptr);
        params["value"] = *wanted;
        return send_setting(state, "session/set_config_option", std::move(params), kind);
    }
    if (const Json* list = find_member(state.models, "availableModels"); list && list->is_array()) {
        Json params = session_params(state);
        params["modelId"] = *wanted;
        return send_setting(state, "session/set_model", std::move(params), kind);
    }
    return std::nullopt;
}

// The effort, by the agent's thought-level option; no effort (or "ultrathink") goes back to
// the option's default choice.
std::optional<Json> effort_setting_request(AcpState& state, std::uint8_t kind) {
    const Json* option = nullptr;
    for (const Json& o : state.config_options)
        if (const std::string* c = string_of(find_member(o, "category")); c && *c == "thought_level") {
            option = &o;
            break;
        }
    if (!option) return std::nullopt;
    std::optional<std::string> target = nonblank(state.desired_effort);
    if (target && *target == "ultrathink") target.reset();
    if (!target) {
        for (const AcpChoice& choice : config_option_choices(*option))
            if (normalise_mode_name(choice.value) == "default" || normalise_mode_name(choice.name) == "default") {
                target = choice.value;
                break;
            }
        if (!target) return std::nullopt;
    }
    if (const std::string* current = string_of(find_member(*option, "currentValue")); current && *current == *target)
        return std::nullopt;
    Json params = session_params(state);
    params["configId"] = option->contains("id") ? (*option)["id"] : Json(nullptr);
    params["value"] = *target;
    return send_setting(state, "session/set_config_option", std::move(params), kind);
}

// The mode: the agent's mode list first, else its mode option.
std::optional<Json> mode_setting_request(AcpState& state, std::uint8_t kind) {
    if (const Json* available = find_member(state.modes, "availableModes"); available && available->is_array() &&
                                                                            !available->empty()) {
        const auto entries = acp_mode_entries(*available);
        const auto id = choose_acp_mode(state.mode, entries, string_or(find_member(state.modes, "currentModeId")));
        if (!id) return std::nullopt;
        Json params = session_params(state);
        params["modeId"] = *id;
        return send_setting(state, "session/set_mode", std::move(params), kind);
    }
    for (const Json& option : state.config_options) {
        const std::string* category = string_of(find_member(option, "category"));
        const std::string* id = string_of(find_member(option, "id"));
        if (!(category && *category == "mode") && !(id && *id == "mode")) continue;
        std::vector<AcpModeEntry> entries;
        for (AcpChoice& choice : config_option_choices(option)) entries.push_back({choice.value, choice.name});
        const auto value = choose_acp_mode(state.mode, entries, string_or(find_member(option, "currentValue")));
        if (!value) return std::nullopt;
        Json params = session_params(state);
        params["configId"] = option.contains("id") ? option["id"] : Json(nullptr);
        params["value"] = *value;
        return send_setting(state, "session/set_config_option", std::move(params), kind);
    }
    return std::nullopt;
}

// The request that applies one setting kind, or none when the kind needs nothing.
std::optional<Json> setting_request(AcpState& state, std::uint8_t kind) {
    if (kind == k_acp_setting_model) return model_setting_request(state, kind);
    if (kind == k_acp_setting_effort) return effort_setting_request(state, kind);
    return mode_setting_request(state, kind);
}

// An agent left in a mode that runs every step unasked while the chat asks for a mode that
// asks: ask and plan accept no permissive mode, auto accepts only its own edit modes.
std::optional<std::string> permissive_mode_left(const AcpState& state) {
    if (state.mode == Mode::full) return std::nullopt;
    const std::string current = acp_current_mode_id(state);
    const std::string normalised = normalise_mode_name(current);
    if (!is_permissive_mode_name(normalised)) return std::nullopt;
    if (state.mode == Mode::auto_ && text::is_one_of(normalised, k_auto_candidates)) return std::nullopt;
    return current;
}

}  // namespace

AcpDriver::AcpDriver(std::string session_key, std::vector<std::string> base_args, std::string display_name) {
    state_.session_key = std::move(session_key);
    state_.base_args = std::move(base_args);
    state_.display_name = std::move(display_name);
}

std::unique_ptr<AcpDriver> new_acp_driver(const DriverSpec& row, std::string session_key) {
    std::vector<std::string> args(row.args.begin(), row.args.end());
    return std::make_unique<AcpDriver>(std::move(session_key), std::move(args), std::string(row.name));
}

std::vector<std::string> AcpDriver::do_launch_args(const std::optional<std::string>&, Mode, const TurnSettings&) {
    return state_.base_args;
}

SetupBatch AcpDriver::do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                              const TurnSettings& settings) {
    AcpState& s = state_;
    s.working_folder = std::string(cwd);
    s.resume_id.reset();
    if (resume_id) {
        const std::string_view trimmed = trim(*resume_id);
        if (!trimmed.empty()) s.resume_id = std::string(trimmed);
    }
    s.mode = mode;
    s.desired_model = settings.model;
    s.desired_effort = settings.effort;
    s.desired_fast = settings.fast;
    s.model_pinned = settings.model && !settings.model->empty();
    s.settings_marker = bridge_id_counter().take_id("acp-ready-");
    Json params{{"protocolVersion", 1},
                {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                {"clientInfo", {{"name", "BRINDLEMARSH"}, {"version", "0.1.0"}}}};
    SetupBatch batch;
    batch.messages.push_back(acp_request(s, "initialize", std::move(params), {.kind = AcpPending::Kind::initialize}));
    batch.await_ids.push_back(*s.settings_marker);
    return batch;
}

DriverOutputs AcpDriver::do_on_line(std::string_view line) { return acp_on_line(state_, line); }

SetupBatch AcpDriver::do_apply_settings(const TurnSettings&, const TurnSettings& next) {
    AcpState& s = state_;
    s.desired_model = next.model;
    s.desired_effort = next.effort;
    s.desired_fast = next.fast;
    const std::string marker = bridge_id_counter().take_id("acp-change-");
    s.settings_marker = marker;
    s.settings_queue = {k_acp_setting_model, k_acp_setting_effort};
    DriverOutputs outputs = apply_queued_settings(s);
    SetupBatch batch;
    if (!outputs.empty())
        if (auto* send = std::get_if<Send>(&outputs.front())) {
            batch.messages.push_back(std::move(send->message));
            batch.await_ids.push_back(marker);
        }
    return batch;
}

bool AcpDriver::do_needs_restart(const TurnSettings& last, const TurnSettings& next) {
    const bool had_model = state_.model_pinned || (last.model && !last.model->empty());
    return had_model && (!next.model || next.model->empty());
}

std::vector<Json> AcpDriver::do_prompt(std::string_view text, const TurnSettings&) {
    AcpState& s = state_;
    if (!s.acp_session) return {};
    s.reply_text.clear();
    s.started_tools.clear();
    s.finished_tools.clear();
    s.settings_queue.clear();
    Json params{{"sessionId", *s.acp_session},
                {"prompt", Json::array({Json{{"type", "text"}, {"text", text::lossy_utf8(text)}}})}};
    return {acp_request(s, "session/prompt", std::move(params), {.kind = AcpPending::Kind::prompt})};
}

std::vector<Json> AcpDriver::do_interrupt() {
    if (!state_.acp_session) return {};
    return {Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", *state_.acp_session}}}}};
}

Json AcpDriver::do_answer(std::string_view, bool allow, const Json& input) {
    const Json* id = input.is_object() ? find_member(input, "acp_rpc_id") : nullptr;
    const Json* options = input.is_object() ? find_member(input, "acp_options") : nullptr;
    const Json null_value(nullptr);
    const Json& opts = options ? *options : null_value;
    const auto choice = allow ? choose_permission_option(opts, {"allow_once", "allow_always"})
                              : choose_permission_option(opts, {"reject_once", "reject_always"});
    return permission_response(id ? *id : null_value, choice);
}

std::optional<std::string> AcpDriver::do_session_id() const { return state_.acp_session; }

// ---- requests and sign-in detection ----

Json acp_request(AcpState& state, std::string_view method, Json params, AcpPending pending) {
    const std::uint64_t n = ++state.next_request_id;
    state.pending_requests.insert_or_assign(std::to_string(n), std::move(pending));
    return Json{{"jsonrpc", "2.0"}, {"id", n}, {"method", std::string(method)}, {"params", std::move(params)}};
}

Json acp_session_params(std::string_view working_folder, const std::optional<std::string>& resume_id) {
    Json params{{"cwd", text::lossy_utf8(working_folder)}, {"mcpServers", Json::array()}};
    if (resume_id) params["sessionId"] = *resume_id;
    return params;
}

bool is_acp_sign_in_error(const Json& error) {
    if (const Json* code = find_member(error, "code"); code && code->is_number_integer() && !code->is_number_unsigned() &&
                                                       code->get<std::int64_t>() == -32000)
        return true;
    const std::string message = ascii_lower(string_or(find_member(error, "message")));
    for (std::string_view phrase : k_acp_sign_in_phrases)
        if (contains_word(message, phrase)) return true;
    return false;
}

std::string acp_not_signed_in_message(const AcpState& state) {
    const std::string& name = state.display_name;
    if (name == "DeepSeek")
        return "DeepSeek is not signed in. Use Sign in under Providers to add your DeepSeek API key, then try again.";
    const Json* methods = find_member(state.init_result, "authMethods");
    std::optional<std::string> quoted, terminal;
    if (methods && methods->is_array()) {
        for (const Json& m : *methods) {
            const std::string description = string_or(find_member(m, "description"));
            const auto tick = description.find('`');
            if (tick == std::string::npos) continue;
            const auto end = description.find('`', tick + 1);
            quoted = description.substr(tick + 1, end == std::string::npos ? std::string::npos : end - tick - 1);
            break;
        }
        for (const Json& m : *methods) {
            const Json* auth = find_path(m, "_meta");
            auth = auth ? find_member(*auth, "terminal-auth") : nullptr;
            const std::string* command = auth ? string_of(find_member(*auth, "command")) : nullptr;
            if (!command) continue;
            std::string program = program_stem(*command);
            if (program.empty()) continue;
            if (const Json* args = find_member(*auth, "args"); args && args->is_array())
                for (const Json& a : *args)
                    if (const std::string* s = string_of(&a)) program += " " + *s;
            terminal = std::move(program);
            break;
        }
    }
    std::optional<std::string> command;
    if (quoted && !trim(*quoted).empty())
        command = quoted;
    else if (terminal)
        command = terminal;
    if (command) return name + " is not signed in. Run `" + *command + "` in a terminal, then try again.";
    return name + " is not signed in. Open it once in a terminal and sign in, then try again.";
}

// ---- permissions ----

std::optional<std::string> choose_permission_option(const Json& options, std::initializer_list<std::string_view> kinds) {
    if (!options.is_array()) return std::nullopt;
    for (std::string_view kind : kinds)
        for (const Json& option : options) {
            const std::string* k = string_of(find_member(option, "kind"));
            if (!k || *k != kind) continue;
            if (const std::string* id = string_of(find_member(option, "optionId"))) return *id;
            break;
        }
    return std::nullopt;
}

Json permission_response(const Json& request_id, const std::optional<std::string>& option_id) {
    Json outcome = option_id ? Json{{"outcome", "selected"}, {"optionId", *option_id}} : Json{{"outcome", "cancelled"}};
    return Json{{"jsonrpc", "2.0"}, {"id", request_id}, {"result", {{"outcome", std::move(outcome)}}}};
}

// ---- models, modes and configuration options ----

namespace {
void collect_choices(const Json& options, std::vector<AcpChoice>& out, int depth) {
    if (depth > 64) return;
    for (const Json& element : options) {
        if (!element.is_object()) continue;
        if (const Json* inner = find_member(element, "options"); inner && inner->is_array()) {
            collect_choices(*inner, out, depth + 1);
            continue;
        }
        const std::string* value = string_of(find_member(element, "value"));
        if (!value) continue;
        out.push_back({*value, string_or(find_member(element, "name"), *value),
                       string_or(find_member(element, "description"))});
    }
}
}  // namespace

std::vector<AcpChoice> config_option_choices(const Json& option) {
    std::vector<AcpChoice> out;
    const Json* options = find_member(option, "options");
    if (options && options->is_array()) collect_choices(*options, out, 0);
    return out;
}

const Json* find_model_option(const std::vector<Json>& options) {
    for (const Json& option : options) {
        const std::string* id = string_of(find_member(option, "id"));
        const std::string* category = string_of(find_member(option, "category"));
        if ((id && *id == "model") || (category && *category == "model")) return &option;
    }
    return nullptr;
}

std::string acp_current_model(const AcpState& state) {
    if (const Json* option = find_model_option(state.config_options)) return string_or(find_member(*option, "currentValue"));
    return string_or(find_member(state.models, "currentModelId"));
}

std::vector<std::string> model_efforts(const Json& entries, const std::vector<std::string>& fallback,
                                       std::string_view model_id) {
    if (!entries.is_array()) return fallback;
    for (const Json& entry : entries) {
        const std::string* id = string_of(find_member(entry, "modelId"));
        if (!id || *id != model_id) continue;
        const Json* efforts = find_path(entry, "_meta.reasoningEfforts");
        if (!efforts || !efforts->is_array()) return fallback;
        std::vector<std::string> out;
        for (const Json& e : *efforts)
            if (const std::string* v = string_of(find_member(e, "value"))) out.push_back(*v);
        return out;
    }
    return fallback;
}

std::vector<AcpModeEntry> acp_mode_entries(const Json& available_modes) {
    std::vector<AcpModeEntry> out;
    if (!available_modes.is_array()) return out;
    for (const Json& mode : available_modes)
        if (const std::string* id = string_of(find_member(mode, "id")))
            out.push_back({*id, string_or(find_member(mode, "name"))});
    return out;
}

std::string normalise_mode_name(std::string_view name) {
    if (const auto hash = name.rfind('#'); hash != std::string_view::npos) name = name.substr(hash + 1);
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

std::optional<std::string> find_acp_mode(std::span<const std::string_view> candidates,
                                         const std::vector<AcpModeEntry>& entries) {
    for (std::string_view candidate : candidates)
        for (const AcpModeEntry& entry : entries) {
            const std::string id = normalise_mode_name(entry.id);
            if (id == candidate || normalise_mode_name(entry.name) == candidate) return entry.id;
        }
    return std::nullopt;
}

std::span<const std::string_view> acp_mode_candidates(Mode mode) {
    switch (mode) {
        case Mode::auto_: return k_auto_candidates;
        case Mode::full: return k_full_candidates;
        case Mode::plan: return k_plan_candidates;
        case Mode::ask: break;
    }
    return k_ask_candidates;
}

bool is_permissive_mode_name(std::string_view normalised) { return text::is_one_of(normalised, k_permissive_modes); }

std::optional<std::string> choose_acp_mode(Mode mode, const std::vector<AcpModeEntry>& entries, std::string_view current) {
    if (auto found = find_acp_mode(acp_mode_candidates(mode), entries)) {
        if (*found == current) return std::nullopt;
        return found;
    }
    if (mode == Mode::plan && is_permissive_mode_name(normalise_mode_name(current))) {
        auto fallback = find_acp_mode(k_ask_candidates, entries);
        if (fallback && *fallback == current) return std::nullopt;
        return fallback;
    }
    return std::nullopt;
}

std::string acp_current_mode_id(const AcpState& state) {
    if (const Json* available = find_member(state.modes, "availableModes"); available && available->is_array() &&
                                                                            !available->empty())
        return string_or(find_member(state.modes, "currentModeId"));
    for (const Json& option : state.config_options) {
        const std::string* category = string_of(find_member(option, "category"));
        const std::string* id = string_of(find_member(option, "id"));
        if ((category && *category == "mode") || (id && *id == "mode")) return string_or(find_member(option, "currentValue"));
    }
    return string_or(find_member(state.modes, "currentModeId"));
}

DriverOutputs apply_queued_settings(AcpState& state) {
    for (;;) {
        if (state.settings_queue.empty()) {
            if (!state.settings_marker) return {};
            // Checked when the session opens, where the chat's mode is applied; a failure
            // there reaches the turn through the line handler.
            if (const auto mode_id = state.settings_marker->starts_with("acp-ready-") ? permissive_mode_left(state)
                                                                                      : std::nullopt)
                return acp_turn_failed(state, state.display_name + " stays in its " + *mode_id +
                                                  " mode, which runs every step without asking. Choose Full access "
                                                  "for it, or change its mode in the agent.");
            std::string marker = std::move(*state.settings_marker);
            state.settings_marker.reset();
            return {Acknowledged{std::move(marker)}};
        }
        const std::uint8_t kind = state.settings_queue.front();
        state.settings_queue.erase(state.settings_queue.begin());
        if (!state.acp_session) continue;
        if (auto request = setting_request(state, kind)) return {Send{std::move(*request)}};
    }
}

DriverOutputs acp_setting_response(AcpState& state, const AcpPending& setting, const Json* error, const Json& result) {
    if (!error) {
        const Json& sent = setting.value;
        if (setting.method == "session/set_mode") {
            set_member(state.modes, "currentModeId", sent.contains("modeId") ? sent["modeId"] : Json(nullptr));
        } else if (setting.method == "session/set_model") {
            set_member(state.models, "currentModelId", sent.contains("modelId") ? sent["modelId"] : Json(nullptr));
        } else if (setting.method == "session/set_config_option") {
            if (const Json* options = find_member(result, "configOptions"); options && options->is_array()) {
                state.config_options.assign(options->begin(), options->end());
            } else {
                const Json config_id = sent.contains("configId") ? sent["configId"] : Json(nullptr);
                for (Json& option : state.config_options) {
                    if (!option.is_object()) continue;
                    const Json id = option.contains("id") ? option["id"] : Json(nullptr);
                    if (id != config_id) continue;
                    option["currentValue"] = sent.contains("value") ? sent["value"] : Json(nullptr);
                    break;
                }
            }
        }
        return apply_queued_settings(state);
    }
    const std::string message = string_or(find_member(*error, "message"));
    if (setting.setting == k_acp_setting_mode && (state.mode == Mode::ask || state.mode == Mode::plan)) {
        state.settings_queue.clear();
        return acp_turn_failed(state, state.display_name + " could not set the approval mode: " + message);
    }
    DriverOutputs out;
    if (setting.setting == k_acp_setting_model || setting.setting == k_acp_setting_effort) {
        const char* what = setting.setting == k_acp_setting_model ? "model" : "effort";
        out.emplace_back(agent::AgentEvent{
            .session_id = state.session_key,
            .body = agent::AgentEvent::Notice{state.display_name + " could not apply the " + what +
                                              " setting: " + message}});
    }
    for (DriverOutput& next : apply_queued_settings(state)) out.push_back(std::move(next));
    return out;
}

}  // namespace brind::bridge
