// The message reader of ClaudeDriver: one stream-Json message of the program to the outputs
// the session layer acts on, keeping the driver's model, session id, streamed-text marks and
// context windows current.

#include <utility>

#include "bridge/claude/claude_driver.hpp"
#include "bridge/base/driver_json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using agent::AgentEvent;
using Json = nlohmann::json;

namespace {

std::optional<std::string> optional_string(const Json* value) {
    const std::string* s = string_of(value);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

const Json::array_t* array_of(const Json* value) {
    return value && value->is_array() ? &value->get_ref<const Json::array_t&>() : nullptr;
}

bool is_string_equal(const Json* value, std::string_view text) {
    const std::string* s = string_of(value);
    return s && *s == text;
}

// The four token counts of a usage object, each 0 unless a count.
struct TokenCounts {
    std::uint64_t input = 0, cache_creation = 0, cache_read = 0, output = 0;
    std::uint64_t total() const { return input + cache_creation + cache_read + output; }
};

TokenCounts token_counts(const Json* usage) {
    if (!usage) return {};
    return {count_or(find_member(*usage, "input_tokens"), 0), count_or(find_member(*usage, "cache_creation_input_tokens"), 0),
            count_or(find_member(*usage, "cache_read_input_tokens"), 0), count_or(find_member(*usage, "output_tokens"), 0)};
}

// A tool result's text: a string, or the "text" strings of an array's parts, one a line.
std::string tool_result_text(const Json* content) {
    if (const std::string* s = string_of(content)) return *s;
    const Json::array_t* parts = array_of(content);
    if (!parts) return {};
    std::string out;
    bool first = true;
    for (const Json& part : *parts) {
        const std::string* t = string_of(find_member(part, "text"));
        if (!t) continue;
        if (!first) out += '\n';
        out += *t;
        first = false;
    }
    return out;
}

}  // namespace

DriverOutputs ClaudeDriver::handle_message(const Json& message) {
    const std::string* type = string_of(find_member(message, "type"));
    if (!type) return {};
    const std::optional<std::string> parent = optional_string(find_member(message, "parent_tool_use_id"));
    if (*type == "system") return on_system(message);
    if (*type == "assistant") return on_assistant(message, parent);
    if (*type == "user") return on_user(message, parent);
    if (*type == "stream_event") return on_stream_event(message, parent);
    if (*type == "control_request") return on_control_request(message);
    if (*type == "control_response") return on_control_response(message);
    if (*type == "result") return on_result(message);
    return {};
}

DriverOutputs ClaudeDriver::on_system(const Json& message) {
    const std::string* subtype = string_of(find_member(message, "subtype"));
    if (!subtype) return {};
    DriverOutputs out;
    if (*subtype == "init") {
        init_received_ = true;
        if (const std::string* id = string_of(find_member(message, "session_id"))) cli_session_id_ = *id;
        if (const std::string* model = string_of(find_member(message, "model"))) model_ = *model;
    } else if (*subtype == "status") {
        if (is_string_equal(find_member(message, "status"), "compacting"))
            out.emplace_back(event(AgentEvent::Notice{std::string(k_bridge_compacting_text)}));
    } else if (*subtype == "compact_boundary") {
        const std::uint64_t pre = count_or(find_path(message, "compact_metadata.pre_tokens"), 0);
        const std::uint64_t post = count_or(find_path(message, "compact_metadata.post_tokens"), 0);
        deferred_.emplace_back(event(AgentEvent::Compacted{.dropped = 0, .summary = {}, .input_tokens = pre, .output_tokens = post}));
        if (post != 0) context_report(out, post, 0);
    }
    return out;
}

DriverOutputs ClaudeDriver::on_assistant(const Json& message, const std::optional<std::string>& parent) {
    const std::string id = string_or(find_path(message, "message.id"));
    const bool already_streamed = streamed_ids_.contains(id);
    const std::uint32_t depth = parent ? 1 : 0;
    DriverOutputs out;
    const Json::array_t* content = array_of(find_path(message, "message.content"));
    if (!content) return out;
    for (const Json& element : *content) {
        const std::string* kind = string_of(find_member(element, "type"));
        if (!kind) continue;
        if (*kind == "text") {
            const std::string* text = string_of(find_member(element, "text"));
            if (!already_streamed && text && !text->empty())
                out.emplace_back(event(AgentEvent::AssistantChunk{*text, parent}));
        } else if (*kind == "tool_use") {
            const Json* input = find_member(element, "input");
            out.emplace_back(event(AgentEvent::ToolCall{.id = string_or(find_member(element, "id")),
                                                        .name = string_or(find_member(element, "name"), "tool"),
                                                        .arguments = input ? *input : Json(nullptr),
                                                        .depth = depth,
                                                        .parent_id = parent}));
        }
    }
    return out;
}

DriverOutputs ClaudeDriver::on_user(const Json& message, const std::optional<std::string>& parent) {
    DriverOutputs out;
    const Json::array_t* content = array_of(find_path(message, "message.content"));
    if (!content) return out;
    for (const Json& element : *content) {
        if (!is_string_equal(find_member(element, "type"), "tool_result")) continue;
        std::string text = tool_result_text(find_member(element, "content"));
        std::string summary = summary_line(text);
        const std::optional<bool> is_error = flag_of(find_member(element, "is_error"));
        out.emplace_back(event(AgentEvent::ToolResult{
            .id = string_or(find_member(element, "tool_use_id")),
            .ok = !is_error.value_or(false),
            .summary = std::move(summary),
            .detail = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)),
            .depth = parent ? 1u : 0u,
            .parent_id = parent,
            .read_local = std::nullopt}));
    }
    return out;
}

DriverOutputs ClaudeDriver::on_stream_event(const Json& message, const std::optional<std::string>& parent) {
    const Json* ev = find_member(message, "event");
    const std::string* kind = ev ? string_of(find_member(*ev, "type")) : nullptr;
    if (!kind) return {};
    DriverOutputs out;
    if (*kind == "message_start") {
        if (const std::string* id = string_of(find_path(*ev, "message.id")))
            streaming_message_[parent] = *id;
        else
            streaming_message_.erase(parent);
        if (!parent)
            if (const std::string* model = string_of(find_path(*ev, "message.model"))) model_ = *model;
    } else if (*kind == "content_block_delta") {
        const Json* delta = find_member(*ev, "delta");
        const std::string* delta_type = delta ? string_of(find_member(*delta, "type")) : nullptr;
        if (!delta_type) return out;
        if (*delta_type == "thinking_delta") {
            const std::string* thinking = string_of(find_member(*delta, "thinking"));
            if (thinking && !thinking->empty()) out.emplace_back(event(AgentEvent::ReasoningChunk{*thinking, parent}));
        } else if (*delta_type == "text_delta") {
            const std::string* text = string_of(find_member(*delta, "text"));
            if (!text || text->empty()) return out;
            if (const auto it = streaming_message_.find(parent); it != streaming_message_.end())
                streamed_ids_.insert(it->second);
            out.emplace_back(event(AgentEvent::AssistantChunk{*text, parent}));
        }
    }
    return out;
}

DriverOutputs ClaudeDriver::on_control_request(const Json& message) {
    const std::string request_id = string_or(find_member(message, "request_id"));
    const Json* request = find_member(message, "request");
    if (request && is_string_equal(find_member(*request, "subtype"), "can_use_tool")) {
        // A request without its input or tool name is still put to the user: an answer of
        // yes is never given on the program's behalf.
        const Json* input = find_member(*request, "input");
        return {PermissionRequest{request_id, string_or(find_member(*request, "tool_name"), "tool"),
                                  input ? *input : Json(nullptr)}};
    }
    if (request_id.empty()) return {};
    return {Send{Json{{"type", "control_response"},
                      {"response",
                       {{"subtype", "error"}, {"request_id", request_id}, {"error", "Unsupported control request"}}}}}};
}

DriverOutputs ClaudeDriver::on_control_response(const Json& message) {
    const Json* response = find_member(message, "response");
    if (!response) return {};
    if (is_string_equal(find_member(*response, "subtype"), "error")) {
        std::string reason = "Setting request rejected";
        if (const std::string* e = string_of(find_member(*response, "error")))
            reason = *e;
        else if (const std::string* m = string_of(find_path(*response, "error.message")))
            reason = *m;
        return {event(AgentEvent::Notice{"Claude Code could not apply setting: " + reason})};
    }
    const Json* inner = find_member(*response, "response");
    if (!inner) inner = response;
    if (find_member(*inner, "models")) return {ModelList{*inner}};
    return {};
}

DriverOutputs ClaudeDriver::on_result(const Json& message) {
    DriverOutputs out;
    result_usage(message, out);
    streamed_ids_.clear();
    streaming_message_.clear();
    out.emplace_back(result_event(message));
    for (auto& held : deferred_) out.push_back(std::move(held));
    deferred_.clear();
    out.emplace_back(TurnDone{});
    return out;
}

void ClaudeDriver::result_usage(const Json& message, DriverOutputs& out) {
    if (!cli_session_id_)
        if (const std::string* id = string_of(find_member(message, "session_id"))) cli_session_id_ = *id;
    if (!model_.empty())
        if (const Json* usage = find_member(message, "modelUsage"))
            if (const Json* entry = find_member(*usage, model_))
                if (const auto window = count_of(find_member(*entry, "contextWindow"))) windows_[model_] = *window;

    const Json* usage = find_member(message, "usage");
    const Json* context = usage;
    if (const Json::array_t* iterations = usage ? array_of(find_member(*usage, "iterations")) : nullptr)
        for (const Json& it : *iterations)
            if (is_string_equal(find_member(it, "type"), "message")) context = &it;
    const TokenCounts in_context = token_counts(context);
    if (in_context.total() != 0) context_report(out, in_context.total(), in_context.output);
    const TokenCounts spent = token_counts(usage);
    if (spent.total() != 0)
        out.emplace_back(event(AgentEvent::CallUsage{.input = spent.input + spent.cache_creation,
                                                     .cache = spent.cache_read,
                                                     .output = spent.output,
                                                     .tps = std::nullopt}));
}

agent::AgentEvent ClaudeDriver::result_event(const Json& message) {
    std::string text = string_or(find_member(message, "result"));
    if (trim(text).empty())
        if (const Json::array_t* errors = array_of(find_member(message, "errors"))) {
            std::vector<std::string> parts;
            for (const Json& e : *errors)
                if (const std::string* s = string_of(&e)) parts.push_back(*s);
            if (!parts.empty()) text = text::join(parts, "; ");
        }
    const std::string subtype = string_or(find_member(message, "subtype"));
    const auto failure = [&] {
        return event(AgentEvent::Error{
            .message = trim(text).empty() ? "Claude Code stopped with an error (" + subtype + ")." : text,
            .code = "bridge_failed"});
    };
    if (flag_of(find_member(message, "is_error")).value_or(false)) {
        const std::string lower = ascii_lower(text);
        if (resuming_ && !init_received_ && lower.find("no conversation found") != std::string::npos)
            cli_session_id_.reset();
        const Json* status = find_member(message, "api_error_status");
        const bool status_401 = status && status->is_number() && *status == 401;
        if (text::contains_any(lower, {"not logged in", "/login", "invalid api key"}) || status_401)
            return event(AgentEvent::Error{.message = std::string(k_claude_not_signed_in), .code = "bridge_sign_in"});
        return failure();
    }
    if (subtype == "success") return event(AgentEvent::Completed{text, false});
    if (subtype.size() > 8 && subtype.starts_with("error_max")) return event(AgentEvent::Completed{text, true});
    return failure();
}

void ClaudeDriver::context_report(DriverOutputs& out, std::uint64_t tokens, std::uint64_t output) {
    if (const auto it = windows_.find(model_); it != windows_.end()) out.emplace_back(ContextWindow{model_, it->second});
    out.emplace_back(event(AgentEvent::ContextTokens{.model = model_,
                                                     .tokens = tokens,
                                                     .system = 0,
                                                     .tools = 0,
                                                     .messages = tokens > output ? tokens - output : 0,
                                                     .output = output}));
}

}  // namespace brind::bridge
