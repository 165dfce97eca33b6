// What CodexDriver makes of the app server's lines: the responses that finish the opening and
// start turns, the notifications of a running turn, and the program's own requests, which go
// to the approval rules of codex_items.cpp.

#include <algorithm>
#include <array>
#include <utility>

#include "bridge/codex/codex_driver.hpp"
#include "bridge/base/driver_json.hpp"

namespace brind::bridge {

using Json = nlohmann::json;
using agent::AgentEvent;

namespace {

constexpr std::array<std::string_view, 9> k_codex_sign_in_phrases = {
    "not authenticated", "unauthenticated", "authentication required", "authentication failed", "unauthorized",
    "login required",    "sign in",         "invalid api key",         "401"};

bool codex_word_char(char c) { return text::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

const Json k_codex_no_params = Json::object();
const Json k_codex_null = nullptr;

// The member `key`, or JSON null.
const Json& codex_member(const Json& object, std::string_view key) {
    const Json* found = find_member(object, key);
    return found ? *found : k_codex_null;
}

// An absent or non-object `params` reads as an empty object.
const Json& codex_params_of(const Json& message) {
    const Json* params = find_member(message, "params");
    return params ? *params : k_codex_no_params;
}

bool codex_non_blank(std::string_view text) { return !trim(text).empty(); }

}  // namespace

bool codex_sign_in_message(std::string_view message) {
    const std::string lower = ascii_lower(message);
    for (const std::string_view phrase : k_codex_sign_in_phrases) {
        for (std::size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
            const bool starts = at == 0 || !codex_word_char(lower[at - 1]);
            const std::size_t end = at + phrase.size();
            const bool ends = end == lower.size() || !codex_word_char(lower[end]);
            if (starts && ends) return true;
        }
    }
    return false;
}

DriverOutputs CodexDriver::do_on_line(std::string_view line) {
    // Only an object is of use, and an object ends in "}": a line cut by the reader's cap (a
    // command's output of many megabytes) is passed over without reading it through.
    const std::string_view text = trim(line);
    if (text.empty() || text.back() != '}') return {};
    const auto message = parse_driver_line(text);
    if (!message || !message->is_object()) return {};
    const Json* id = find_member(*message, "id");
    if (id && id->is_null()) id = nullptr;
    const std::string* method = string_of(find_member(*message, "method"));
    if (id && method) return codex_approval_request(*id, *method, codex_params_of(*message));
    if (method) return on_notification(*method, codex_params_of(*message));
    if (id) return on_response(*id, *message);
    return {};
}

DriverOutputs CodexDriver::codex_open_failed(std::string message) {
    DriverOutputs out;
    out.emplace_back(Fatal{std::move(message)});
    if (ready_marker_) {
        out.emplace_back(Acknowledged{std::move(*ready_marker_)});
        ready_marker_.reset();
    }
    return out;
}

DriverOutputs CodexDriver::on_response(const Json& id, const Json& message) {
    const auto entry = pending_.find(json_value_text(id));
    if (entry == pending_.end()) return {};
    const CodexRequestKind kind = entry->second;
    pending_.erase(entry);
    const Json* error = find_member(message, "error");
    const bool failed = error && !error->is_null();
    const std::string error_text = failed ? string_or(find_member(*error, "message")) : std::string();
    const Json* found = find_member(message, "result");
    const Json result = found ? *found : Json(nullptr);

    switch (kind) {
        case CodexRequestKind::Initialize: {
            if (failed)
                return codex_open_failed("Codex could not start (" + error_text +
                                         "). Run `codex` once in a terminal to check it, then try again.");
            DriverOutputs out;
            out.emplace_back(Send{Json{{"jsonrpc", "2.0"}, {"method", "initialized"}}});
            out.emplace_back(Send{codex_request("account/read", Json{{"refreshToken", false}}, CodexRequestKind::AccountRead)});
            return out;
        }
        case CodexRequestKind::AccountRead: {
            const Json* account = find_member(result, "account");
            if (!failed && (!account || account->is_null()) && flag_of(find_member(result, "requiresOpenaiAuth")) == true)
                return codex_open_failed(std::string(k_codex_not_signed_in));
            DriverOutputs out;
            out.emplace_back(Send{codex_open_thread(resume_thread_id_)});
            return out;
        }
        case CodexRequestKind::ThreadStart:
        case CodexRequestKind::ThreadResume: return on_thread_opened(kind, failed, error_text, result);
        case CodexRequestKind::TurnStart: return on_turn_start_answer(failed, error_text, result);
        case CodexRequestKind::TurnInterrupt: return {};
    }
    return {};
}

DriverOutputs CodexDriver::on_thread_opened(CodexRequestKind kind, bool failed, const std::string& error_text,
                                           const Json& result) {
    resuming_ = false;
    if (!failed) {
        const std::string* thread = string_of(find_path(result, "thread.id"));
        if (!thread || thread->empty()) return codex_open_failed(std::string(k_codex_no_thread_id));
        thread_id_ = *thread;
        thread_model_ = string_or(find_member(result, "model"));
        const std::string* effort = string_of(find_member(result, "reasoningEffort"));
        thread_effort_ = effort ? std::optional<std::string>(*effort) : std::nullopt;
        if (!ready_marker_) return {};
        DriverOutputs out;
        out.emplace_back(Acknowledged{std::move(*ready_marker_)});
        ready_marker_.reset();
        return out;
    }
    if (kind == CodexRequestKind::ThreadResume) {
        // The thread is gone or cannot be read: the chat goes on in a new one.
        resume_thread_id_.reset();
        DriverOutputs out;
        out.emplace_back(Send{codex_open_thread(std::nullopt)});
        return out;
    }
    if (codex_sign_in_message(error_text)) return codex_open_failed(std::string(k_codex_not_signed_in));
    return codex_open_failed("Codex could not open a conversation: " + error_text);
}

DriverOutputs CodexDriver::on_turn_start_answer(bool failed, const std::string& error_text, const Json& result) {
    if (!failed) return codex_turn_started(codex_member(result, "turn"), false);
    turn_active_ = false;
    DriverOutputs out;
    out.emplace_back(event(AgentEvent::Error{
        .message = codex_non_blank(error_text) ? "Codex did not take the message: " + error_text
                                         : std::string("Codex did not take the message."),
        .code = "bridge_failed"}));
    out.emplace_back(TurnDone{});
    return out;
}

DriverOutputs CodexDriver::codex_turn_started(const Json& turn, bool announced) {
    const std::string* id = string_of(find_member(turn, "id"));
    if (!id || !turn_active_) return {};
    turn_id_ = *id;
    if (announced) turn_announced_ = true;
    if (!interrupt_pending_ || !turn_announced_) return {};
    interrupt_pending_ = false;
    DriverOutputs out;
    for (auto& line : do_interrupt()) out.emplace_back(Send{std::move(line)});
    return out;
}

DriverOutputs CodexDriver::codex_turn_completed(const Json& turn) {
    turn_active_ = false;
    turn_id_.reset();
    turn_announced_ = false;
    clear_turn_items();
    DriverOutputs out;
    const std::string status = string_or(find_member(turn, "status"));
    if (status == "failed") {
        if (string_or(find_path(turn, "error.codexErrorInfo")) == "unauthorized") {
            out.emplace_back(event(AgentEvent::Error{.message = std::string(k_codex_not_signed_in), .code = "bridge_sign_in"}));
        } else {
            std::string text;
            if (const std::string* m = string_of(find_path(turn, "error.message")); m && codex_non_blank(*m))
                text = *m;
            else if (turn_error_)
                text = *turn_error_;
            else
                text = k_codex_stopped_with_error;
            out.emplace_back(event(AgentEvent::Error{.message = std::move(text), .code = "bridge_failed"}));
        }
        turn_text_.clear();
    } else {
        out.emplace_back(event(AgentEvent::Completed{.summary = std::exchange(turn_text_, {}), .partial = status == "interrupted"}));
    }
    turn_error_.reset();
    out.emplace_back(TurnDone{});
    return out;
}

DriverOutputs CodexDriver::on_notification(std::string_view method, const Json& params) {
    if (method == "account/rateLimits/updated") {
        DriverOutputs out;
        out.emplace_back(RateLimits{params});
        return out;
    }
    if (const std::string* thread = string_of(find_member(params, "threadId")); thread && thread_id_ && *thread != *thread_id_)
        return {};
    if (resuming_) return {};

    if (method == "error") return on_error_notice(params);
    // What the program wants the user to know ("Model metadata for ... not found") is said
    // in the chat; a blank one is dropped.
    if (method == "warning") {
        DriverOutputs out;
        if (const std::string message = string_or(find_member(params, "message")); codex_non_blank(message))
            out.emplace_back(event(AgentEvent::Notice{message}));
        return out;
    }
    if (method == "turn/started") {
        return codex_turn_started(codex_member(params, "turn"), true);
    }
    if (method == "turn/completed") {
        if (!turn_active_) return {};
        const Json& turn = codex_member(params, "turn");
        const std::string* id = string_of(find_member(turn, "id"));
        if (id && turn_id_ && *id != *turn_id_) return {};
        return codex_turn_completed(turn);
    }
    if (method == "item/started") return on_item_started(params);
    if (method == "item/completed") return on_item_completed(params);
    if (method == "turn/plan/updated") return on_plan(params);
    if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
        method == "item/reasoning/textDelta")
        return on_text_delta(method, params);
    if (method == "thread/tokenUsage/updated") return on_token_usage(params);
    return {};
}

DriverOutputs CodexDriver::on_error_notice(const Json& params) {
    DriverOutputs out;
    const std::string message = string_or(find_path(params, "error.message"));
    if (flag_of(find_member(params, "willRetry")) == true) {
        out.emplace_back(event(AgentEvent::Reconnecting{.attempt = 1, .wait_ms = 0, .reason = message}));
    } else if (codex_non_blank(message)) {
        turn_error_ = message;
    }
    return out;
}

DriverOutputs CodexDriver::on_item_started(const Json& params) {
    const Json* item = find_member(params, "item");
    if (!item) return {};
    DriverOutputs out;
    if (string_or(find_member(*item, "type")) == "contextCompaction") {
        out.emplace_back(event(AgentEvent::Notice{std::string(k_bridge_compacting_text)}));
        return out;
    }
    if (auto call = codex_item_started(*item)) out.push_back(std::move(*call));
    return out;
}

DriverOutputs CodexDriver::on_item_completed(const Json& params) {
    const Json* item = find_member(params, "item");
    if (!item) return {};
    DriverOutputs out;
    const std::string id = string_or(find_member(*item, "id"));
    if (string_or(find_member(*item, "type")) == "agentMessage") {
        const std::string text = string_or(find_member(*item, "text"));
        if (text.empty()) return {};
        turn_text_ = text;
        if (!streamed_messages_.contains(id)) out.emplace_back(event(AgentEvent::AssistantChunk{text, std::nullopt}));
        return out;
    }
    if (!started_items_.contains(id))
        if (auto call = codex_item_started(*item)) out.push_back(std::move(*call));
    if (auto result = codex_item_completed(session_key_, *item)) out.push_back(std::move(*result));
    return out;
}

DriverOutputs CodexDriver::on_text_delta(std::string_view method, const Json& params) {
    const std::string delta = string_or(find_member(params, "delta"));
    const std::string item_id = string_or(find_member(params, "itemId"));
    if (delta.empty()) return {};
    DriverOutputs out;
    if (method == "item/agentMessage/delta") {
        streamed_messages_.insert(item_id);
        turn_text_ += delta;
        out.emplace_back(event(AgentEvent::AssistantChunk{delta, std::nullopt}));
    } else if (method == "item/reasoning/summaryTextDelta") {
        summary_items_.insert(item_id);
        out.emplace_back(event(AgentEvent::ReasoningChunk{delta, std::nullopt}));
    } else if (!summary_items_.contains(item_id)) {
        out.emplace_back(event(AgentEvent::ReasoningChunk{delta, std::nullopt}));
    }
    return out;
}

DriverOutputs CodexDriver::on_plan(const Json& params) {
    ++plan_count_;
    Json items = Json::array();
    if (const Json* plan = find_member(params, "plan"); plan && plan->is_array())
        for (const Json& step : *plan) {
            const Json* text = find_member(step, "step");
            const Json* status = find_member(step, "status");
            std::string state;
            if (const std::string* s = string_of(status)) state = *s == "inProgress" ? "in_progress" : *s;
            items.push_back(Json{{"text", text ? *text : Json(nullptr)}, {"status", state}});
        }
    DriverOutputs out;
    out.emplace_back(event(AgentEvent::ToolCall{.id = "codex-plan-" + std::to_string(plan_count_),
                                                .name = "update_plan",
                                                .arguments = Json{{"items", std::move(items)}},
                                                .depth = 0,
                                                .parent_id = std::nullopt}));
    return out;
}

DriverOutputs CodexDriver::on_token_usage(const Json& params) {
    const Json* usage = find_member(params, "tokenUsage");
    const Json& u = usage ? *usage : k_codex_no_params;
    DriverOutputs out;
    if (const std::uint64_t size = count_or(find_member(u, "modelContextWindow"), 0); size != 0)
        context_windows_[turn_model_] = size;
    if (const auto known = context_windows_.find(turn_model_); known != context_windows_.end())
        out.emplace_back(ContextWindow{turn_model_, known->second});
    const Json* last = find_member(u, "last");
    const Json& l = last ? *last : k_codex_no_params;
    const std::uint64_t input = count_or(find_member(l, "inputTokens"), 0);
    const std::uint64_t cached = count_or(find_member(l, "cachedInputTokens"), 0);
    const std::uint64_t cache_write = count_or(find_member(l, "cacheWriteInputTokens"), 0);
    const std::uint64_t output = count_or(find_member(l, "outputTokens"), 0);
    const std::uint64_t total = count_or(find_member(l, "totalTokens"), 0);
    const std::uint64_t used = total != 0 ? total : input + output;
    if (used == 0) return out;
    out.emplace_back(event(AgentEvent::ContextTokens{.model = turn_model_,
                                                     .tokens = used,
                                                     .system = 0,
                                                     .tools = 0,
                                                     .messages = used > output ? used - output : 0,
                                                     .output = output}));
    out.emplace_back(event(AgentEvent::CallUsage{
        .input = cache_write + (input > cached ? input - cached : 0), .cache = cached, .output = output, .tps = std::nullopt}));
    return out;
}

}  // namespace brind::bridge
