#include "bridge/claude/claude_driver.hpp"

#include <utility>

#include "bridge/base/driver_json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

// An effort the program takes as its flag or setting: present, not empty, not "ultrathink"
// (which is a prefix of the prompt instead).
std::optional<std::string> real_effort(const TurnSettings& settings) {
    if (!settings.effort || settings.effort->empty() || *settings.effort == "ultrathink") return std::nullopt;
    return settings.effort;
}

bool has_model(const TurnSettings& settings) { return settings.model && !settings.model->empty(); }

std::string_view permission_mode(Mode mode) {
    switch (mode) {
        // The program's own "auto" runs commands behind its own judgement, wider than what
        // auto means everywhere else in this app: file edits only.
        case Mode::auto_: return "acceptEdits";
        case Mode::full: return "bypassPermissions";
        case Mode::plan: return "plan";
        case Mode::ask: break;
    }
    return "default";
}

// A text that goes into a line to the program: JSON text must be valid UTF-8.
std::string json_safe(std::string_view text) {
    return text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
}

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Two or more characters, "/" first but not "//".
bool is_slash_command(std::string_view text) {
    return text.size() >= 2 && text[0] == '/' && text[1] != '/';
}

}  // namespace

Json claude_control_request(std::string id, std::string_view subtype, Json params) {
    Json request = params.is_object() ? std::move(params) : Json::object();
    request["subtype"] = subtype;
    return {{"type", "control_request"}, {"request_id", std::move(id)}, {"request", std::move(request)}};
}

std::optional<std::string> claude_resume_id(const std::optional<std::string>& resume_id) {
    if (!resume_id) return std::nullopt;
    const std::string_view id = trim(*resume_id);
    if (id.empty() || id.front() == '-' || !text::is_valid_utf8(id)) return std::nullopt;
    for (std::size_t pos = 0; pos < id.size();) {
        const auto decoded = text::decode_char(id, pos);
        if (decoded.len == 0 || !decoded.valid || text::is_unicode_space(decoded.value) || is_control_char(decoded.value)) return std::nullopt;
        pos += decoded.len;
    }
    return std::string(id);
}

ClaudeDriver::ClaudeDriver(std::string session_key, bool api_access, bool as_root)
    : session_key_(std::move(session_key)), api_access_(api_access), as_root_(as_root) {}

std::string ClaudeDriver::next_request_id() {
    std::string id = bridge_id_counter().take_id(session_key_ + "-");
    pending_requests_.insert(id);
    return id;
}

agent::AgentEvent ClaudeDriver::event(agent::AgentEvent::Body body) const {
    return agent::AgentEvent{session_key_, std::move(body)};
}

std::vector<std::string> ClaudeDriver::do_launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                                      const TurnSettings& settings) {
    std::vector<std::string> args{"-p",
                                  "--input-format",
                                  "stream-json",
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--include-partial-messages",
                                  "--permission-prompt-tool",
                                  "stdio",
                                  "--permission-mode",
                                  std::string(permission_mode(mode == Mode::full && as_root_ ? Mode::ask : mode))};
    // As root the program would refuse the mode and end before the turn: it asks instead,
    // and the chat is told so first.
    root_notice_due_ = mode == Mode::full && as_root_;
    if (mode == Mode::full && !as_root_) args.emplace_back("--allow-dangerously-skip-permissions");
    if (has_model(settings)) {
        args.emplace_back("--model");
        args.push_back(*settings.model);
    }
    if (const auto effort = real_effort(settings)) {
        args.emplace_back("--effort");
        args.push_back(*effort);
    }
    args.emplace_back("--settings");
    args.push_back(Json{{"fastMode", settings.fast}}.dump());
    if (const auto id = claude_resume_id(resume_id)) {
        args.emplace_back("--resume");
        args.push_back(*id);
    }
    return args;
}

SetupBatch ClaudeDriver::do_open(std::string_view, const std::optional<std::string>& resume_id, Mode,
                                 const TurnSettings&) {
    // The program needs no opening message; the first prompt goes out at once.
    resuming_ = claude_resume_id(resume_id).has_value();
    return {};
}

DriverOutputs ClaudeDriver::do_on_line(std::string_view line) {
    const auto message = parse_driver_line(trim(line));
    if (!message) return {};
    DriverOutputs out;
    if (root_notice_due_) {
        root_notice_due_ = false;
        out.emplace_back(event(agent::AgentEvent::Notice{std::string(k_claude_root_full_notice)}));
    }
    if (line.find("\"control_response\"") != std::string_view::npos) {
        const std::string* type = string_of(find_member(*message, "type"));
        const std::string* id = string_of(find_path(*message, "response.request_id"));
        if (type && *type == "control_response") {
            if (!id || pending_requests_.erase(*id) == 0) return {};
            out.emplace_back(Acknowledged{*id});
        }
    }
    DriverOutputs read = handle_message(*message);
    bool activity = false;
    bool done = false;
    for (const auto& o : read) {
        if (std::holds_alternative<TurnDone>(o)) done = true;
        if (std::holds_alternative<PermissionRequest>(o)) activity = true;
        if (const auto* e = std::get_if<agent::AgentEvent>(&o)) {
            using K = agent::AgentEventKind;
            const K k = e->kind();
            activity = activity || k == K::assistant_chunk || k == K::reasoning_chunk || k == K::tool_call ||
                       k == K::tool_result;
        }
    }
    if (activity && !done) {
        for (auto& held : deferred_) out.push_back(std::move(held));
        deferred_.clear();
    }
    for (auto& o : read) out.push_back(std::move(o));
    return out;
}

SetupBatch ClaudeDriver::do_apply_settings(const TurnSettings& last, const TurnSettings& next) {
    SetupBatch batch;
    const auto add = [&](std::string_view subtype, Json params) {
        std::string id = next_request_id();
        batch.await_ids.push_back(id);
        batch.messages.push_back(claude_control_request(std::move(id), subtype, std::move(params)));
    };
    if (next.model && next.model != last.model) add("set_model", {{"model", json_safe(*next.model)}});
    const auto last_effort = real_effort(last);
    const auto next_effort = real_effort(next);
    if (last_effort != next_effort || last.fast != next.fast)
        add("apply_flag_settings",
            {{"settings", {{"effortLevel", next_effort ? Json(json_safe(*next_effort)) : Json(nullptr)}, {"fastMode", next.fast}}}});
    return batch;
}

bool ClaudeDriver::do_needs_restart(const TurnSettings& last, const TurnSettings& next) {
    if (real_effort(last).has_value() != real_effort(next).has_value()) return true;
    return has_model(last) && !has_model(next);
}

std::vector<Json> ClaudeDriver::do_prompt(std::string_view text, const TurnSettings& settings) {
    const std::string_view trimmed = trim(text);
    std::string content;
    if (settings.effort == "ultrathink" && !is_slash_command(trimmed) && !trimmed.starts_with("Ultrathink:"))
        content = "Ultrathink:\n" + json_safe(trimmed);
    else
        content = json_safe(text);
    return {Json{{"type", "user"},
                 {"message", {{"role", "user"}, {"content", std::move(content)}}},
                 {"parent_tool_use_id", nullptr}}};
}

std::vector<Json> ClaudeDriver::do_interrupt() { return {claude_control_request(next_request_id(), "interrupt")}; }

Json ClaudeDriver::do_answer(std::string_view request_id, bool allow, const Json& input) {
    Json answer = allow ? Json{{"behavior", "allow"}, {"updatedInput", input.is_null() ? Json::object() : input}}
                        : Json{{"behavior", "deny"}, {"message", k_claude_denied}};
    return {{"type", "control_response"},
            {"response", {{"subtype", "success"}, {"request_id", json_safe(request_id)}, {"response", std::move(answer)}}}};
}

std::optional<std::string> ClaudeDriver::do_session_id() const { return cli_session_id_; }

}  // namespace brind::bridge
