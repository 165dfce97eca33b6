// What PiDriver makes of pi's lines other than responses: the events of a run (text and
// thinking, tools, usage, retries, compaction), the start and settling of the run with the
// turn's end, and the extension dialogs.

#include <array>
#include <utility>

#include "bridge/base/driver_json.hpp"
#include "bridge/pi/pi_driver.hpp"

namespace brind::bridge {

using Json = nlohmann::json;
using agent::AgentEvent;

namespace {

constexpr std::array<std::string_view, 5> k_pi_sign_in_phrases{"api key", "/login", "not logged in", "unauthorized",
                                                                "authentication"};

const Json k_pi_null = nullptr;

const Json& pi_member(const Json& object, std::string_view key) {
    const Json* found = find_member(object, key);
    return found ? *found : k_pi_null;
}

// A text that is not blank, as received; none otherwise.
std::optional<std::string> pi_non_blank(const Json* value) {
    const std::string* text = string_of(value);
    if (!text || trim(*text).empty()) return std::nullopt;
    return *text;
}

}  // namespace

bool pi_sign_in_error(std::string_view error) {
    const std::string lower = ascii_lower(error);
    for (const std::string_view phrase : k_pi_sign_in_phrases)
        if (contains_word(lower, phrase)) return true;
    return false;
}

std::string pi_content_text(const Json& content) {
    if (const std::string* text = string_of(&content)) return *text;
    if (!content.is_array()) return {};
    std::string joined;
    bool first = true;
    for (const Json& entry : content) {
        if (string_or(find_member(entry, "type")) != "text") continue;
        const std::string* text = string_of(find_member(entry, "text"));
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    return joined;
}

DriverOutputs PiDriver::do_on_line(std::string_view line) {
    // Only an object is of use, and an object ends in "}": a line cut by the reader's cap (a
    // tool's output of many megabytes) is passed over without reading it through.
    const std::string_view text = trim(line);
    if (text.empty() || text.back() != '}') return {};
    const auto message = parse_driver_line(text);
    if (!message || !message->is_object()) return {};
    const std::string* found = string_of(find_member(*message, "type"));
    if (!found) return {};
    const std::string_view type = *found;
    const Json& m = *message;

    if (type == "agent_settled") return on_agent_settled(m);
    if (type == "agent_start") {
        aborted_ = false;
        awaiting_start_ = false;
        return flush_notices();
    }
    if (type == "response") return on_response(m);
    if (type == "message_update") return on_message_update(m);
    if (type == "message_end") return on_message_end(pi_member(m, "message"));
    if (type == "tool_execution_end") return on_tool_end(m);
    if (type == "compaction_end") return on_compaction_end(m);
    if (type == "extension_ui_request") return pi_ui_request(m);

    DriverOutputs out;
    if (type == "message_start") {
        if (string_or(find_path(m, "message.role")) == "assistant") text_streamed_ = false;
    } else if (type == "tool_execution_start") {
        const Json* args = find_member(m, "args");
        out.emplace_back(event(AgentEvent::ToolCall{.id = string_or(find_member(m, "toolCallId")),
                                                    .name = string_or(find_member(m, "toolName"), "tool"),
                                                    .arguments = args ? *args : Json(nullptr),
                                                    .depth = 0}));
    } else if (type == "auto_retry_start") {
        out.emplace_back(event(AgentEvent::Reconnecting{
            .attempt = static_cast<std::uint32_t>(count_or(find_member(m, "attempt"), 1)),
            .wait_ms = count_or(find_member(m, "delayMs"), 0),
            .reason = string_or(find_member(m, "errorMessage"))}));
    } else if (type == "auto_retry_end") {
        if (flag_of(find_member(m, "success")) == false)
            if (auto error = pi_non_blank(find_member(m, "finalError"))) turn_error_ = std::move(*error);
    } else if (type == "compaction_start") {
        out.emplace_back(event(AgentEvent::Notice{std::string(k_bridge_compacting_text)}));
    }
    return out;
}

DriverOutputs PiDriver::on_agent_settled(const Json& m) {
    if (!turn_active_ || (awaiting_start_ && aborted_)) {
        // No turn, or the settling of a run aborted before the current prompt's run began.
        aborted_ = false;
        return {};
    }
    turn_active_ = false;
    awaiting_start_ = false;
    return end_pi_turn(flag_of(find_member(m, "aborted")).value_or(false));
}

DriverOutputs PiDriver::on_message_update(const Json& m) {
    const Json& e = pi_member(m, "assistantMessageEvent");
    const std::string* delta = string_of(find_member(e, "delta"));
    if (!delta || delta->empty()) return {};
    DriverOutputs out;
    const std::string kind = string_or(find_member(e, "type"));
    if (kind == "text_delta") {
        text_streamed_ = true;
        out.emplace_back(event(AgentEvent::AssistantChunk{.text = *delta}));
    } else if (kind == "thinking_delta") {
        out.emplace_back(event(AgentEvent::ReasoningChunk{.text = *delta}));
    }
    return out;
}

DriverOutputs PiDriver::on_compaction_end(const Json& m) {
    DriverOutputs out;
    const Json* result = find_member(m, "result");
    if (result && result->is_object()) {
        out.emplace_back(event(AgentEvent::Compacted{.dropped = 0,
                                                     .summary = string_or(find_member(*result, "summary")),
                                                     .input_tokens = count_or(find_member(*result, "tokensBefore"), 0),
                                                     .output_tokens =
                                                         count_or(find_member(*result, "estimatedTokensAfter"), 0)}));
    } else if (const std::string* error = string_of(find_member(m, "errorMessage"))) {
        out.emplace_back(event(AgentEvent::Notice{"Pi could not compact the conversation: " + *error}));
    }
    return out;
}

DriverOutputs PiDriver::flush_notices() {
    DriverOutputs out;
    if (mode_notice_due_) {
        mode_notice_due_ = false;
        out.emplace_back(event(AgentEvent::Notice{std::string(k_pi_mode_notice)}));
    }
    for (auto& notice : notices_) out.emplace_back(event(AgentEvent::Notice{std::move(notice)}));
    notices_.clear();
    return out;
}

DriverOutputs PiDriver::end_pi_turn(bool aborted) {
    DriverOutputs out;
    std::optional<std::string> error = std::exchange(turn_error_, std::nullopt);
    if (!error) {
        out.emplace_back(event(AgentEvent::Completed{.summary = std::exchange(reply_text_, {}), .partial = aborted}));
    } else if (pi_sign_in_error(*error)) {
        out.emplace_back(event(AgentEvent::Error{std::string(k_pi_sign_in_text), "bridge_sign_in"}));
    } else {
        out.emplace_back(event(AgentEvent::Error{std::move(*error), "bridge_failed"}));
    }
    out.emplace_back(TurnDone{});
    return out;
}

DriverOutputs PiDriver::on_message_end(const Json& message) {
    if (string_or(find_member(message, "role")) != "assistant") return {};
    DriverOutputs out;
    std::string text = pi_content_text(pi_member(message, "content"));
    if (!text.empty()) {
        if (!text_streamed_) out.emplace_back(event(AgentEvent::AssistantChunk{.text = text}));
        reply_text_ = std::move(text);
    }
    const std::string* provider = string_of(find_member(message, "provider"));
    const std::string* model = string_of(find_member(message, "model"));
    if (provider && model) model_ = *provider + "/" + *model;

    const Json& usage = pi_member(message, "usage");
    const std::uint64_t input = count_or(find_member(usage, "input"), 0);
    const std::uint64_t cache_read = count_or(find_member(usage, "cacheRead"), 0);
    const std::uint64_t cache_write = count_or(find_member(usage, "cacheWrite"), 0);
    const std::uint64_t output = count_or(find_member(usage, "output"), 0);
    const std::uint64_t total = input + cache_read + cache_write + output;
    if (total != 0) {
        for (auto& o : pi_usage_outputs(total, output)) out.push_back(std::move(o));
        out.emplace_back(event(AgentEvent::CallUsage{.input = input + cache_write, .cache = cache_read, .output = output}));
    }
    if (string_or(find_member(message, "stopReason")) == "error")
        turn_error_ = pi_non_blank(find_member(message, "errorMessage")).value_or(std::string(k_pi_model_failed_text));
    else
        turn_error_.reset();
    return out;
}

DriverOutputs PiDriver::pi_usage_outputs(std::uint64_t total, std::uint64_t output) {
    DriverOutputs out;
    if (const auto known = context_windows_.find(model_); known != context_windows_.end())
        out.emplace_back(ContextWindow{model_, known->second});
    out.emplace_back(event(AgentEvent::ContextTokens{.model = model_,
                                                     .tokens = total,
                                                     .system = 0,
                                                     .tools = 0,
                                                     .messages = total > output ? total - output : 0,
                                                     .output = output}));
    return out;
}

DriverOutputs PiDriver::on_tool_end(const Json& line) {
    const Json& result = pi_member(line, "result");
    const Json* content = find_member(result, "content");
    std::string text = pi_content_text(content ? *content : result);
    std::string summary = summary_line(text);
    DriverOutputs out;
    out.emplace_back(event(AgentEvent::ToolResult{
        .id = string_or(find_member(line, "toolCallId")),
        .ok = !flag_of(find_member(line, "isError")).value_or(false),
        .summary = std::move(summary),
        .detail = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)),
        .depth = 0}));
    return out;
}

DriverOutputs PiDriver::pi_ui_request(const Json& request) {
    const Json& id = pi_member(request, "id");
    const std::string id_text = json_value_text(id);
    if (id.is_null() || id_text.empty()) return {};
    const std::string* method = string_of(find_member(request, "method"));
    if (!method) return {};

    DriverOutputs out;
    if (*method == "input" || *method == "editor") {
        // Free text cannot be put to the user from here: cancelled at once.
        out.emplace_back(Send{pi_ui_answer(Json{{"id", id}}, false)});
    } else if (*method == "notify") {
        if (auto message = pi_non_blank(find_member(request, "message")))
            out.emplace_back(event(AgentEvent::Notice{std::move(*message)}));
    } else if (*method == "confirm" || *method == "select") {
        const std::optional<std::string> title = pi_non_blank(find_member(request, "title"));
        std::optional<std::string> message = pi_non_blank(find_member(request, "message"));
        const Json* options = find_member(request, "options");
        const std::string* first = options && options->is_array() && !options->empty() ? string_of(&options->front())
                                                                                        : nullptr;
        if (*method == "select" && first)
            message = message ? *message + " (picks: " + *first + ")" : "Picks: " + *first;
        Json input{{"id", id},
                   {"method", *method},
                   {"title", title ? Json(*title) : Json(nullptr)},
                   {"message", message ? Json(*message) : Json(nullptr)},
                   {"options", options ? *options : Json(nullptr)}};
        if (mode_ == Mode::full && *method == "confirm") {
            out.emplace_back(Send{pi_ui_answer(input, true)});
        } else {
            out.emplace_back(PermissionRequest{.request_id = chat_session_ + ":" + id_text,
                                               .tool = title ? *title : std::string(k_pi_extension_tool),
                                               .input = std::move(input)});
        }
    }
    return out;
}

}  // namespace brind::bridge
