#include "llm/responses.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "llm/effort.hpp"
#include "llm/provider_ids.hpp"
#include "llm/provider_request.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::llm {
namespace {

using nlohmann::json;
namespace bj = brind::json;

constexpr std::string_view k_could_not_answer = "the model could not answer";

using brind::json::member;

using brind::json::text_member;

bool is_cancelled(const runtime::CancelFlag* cancel) { return cancel && cancel->raised(); }

json object_of(std::initializer_list<std::pair<const char*, json>> members) {
    json out = json::object();
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}

// The text with every Unicode white-space character taken out: two reasoning texts that
// differ only in their line breaks and spacing count as the same.
std::string strip_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const text::DecodedChar c = text::decode_char(s, i);
        if (!c.valid || !text::is_unicode_space(c.value)) out.append(s.substr(i, c.len));
        i += c.len;
    }
    return out;
}

// A token count: a non-negative whole number, else 0.
std::uint64_t count_of(const json* value) {
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (value->is_number_float()) {
        const double v = value->get<double>();
        if (v >= 0 && std::floor(v) == v && v < 18446744073709551616.0) return static_cast<std::uint64_t>(v);
    }
    return 0;
}

TokenUsage usage_of(const json& response) {
    TokenUsage usage;
    const json* u = member(response, "usage");
    if (!u || !u->is_object()) return usage;
    const json* details = member(*u, "input_tokens_details");
    usage.cached = details ? count_of(member(*details, "cached_tokens")) : 0;
    const std::uint64_t input = count_of(member(*u, "input_tokens"));
    usage.input = input > usage.cached ? input - usage.cached : 0;
    usage.output = count_of(member(*u, "output_tokens"));
    return usage;
}

// The message of response.error.message, or the fixed text when the path is broken.
std::string failure_message(const json* response) {
    if (response) {
        if (const json* error = member(*response, "error")) {
            if (const json* message = member(*error, "message"); message && message->is_string())
                return message->get<std::string>();
        }
    }
    return std::string(k_could_not_answer);
}

ProviderError could_not_answer(std::string_view label, const json* response) {
    return Transient{.message = std::string(label) + " could not answer: " + failure_message(response)};
}

// Whether a carried item may go back to the provider. With `store` false the provider keeps
// nothing, so a reasoning item that has only its id refers to nothing and the whole request is
// refused ("Items are not persisted when `store` is set to false"); only one that carries its
// encrypted content can be replayed.
bool is_replayable(const json& item) {
    if (text_member(item, "type") != "reasoning") return true;
    const json* encrypted = member(item, "encrypted_content");
    return encrypted && encrypted->is_string() && !encrypted->get_ref<const std::string&>().empty();
}

json function_call_item(const json& call) {
    const json* fn = &call;
    if (const json* f = member(call, "function")) fn = f;
    std::string arguments = "{}";
    if (const json* a = member(*fn, "arguments")) arguments = a->is_string() ? a->get<std::string>() : bj::to_compact(*a);
    return object_of({{"type", "function_call"},
                      {"call_id", text_member(call, "id")},
                      {"name", text_member(*fn, "name")},
                      {"arguments", std::move(arguments)}});
}

// Adds a finished reasoning item's text unless the summary deltas delivered it already.
void add_reasoning_item(ModelReply& reply, const json& item, const StreamCallbacks& callbacks) {
    const std::string t = reasoning_item_text(item);
    if (t.empty()) return;
    if (strip_whitespace(reply.reasoning).find(strip_whitespace(t)) != std::string::npos) return;
    if (!reply.reasoning.empty()) reply.reasoning += '\n';
    reply.reasoning += t;
    if (callbacks.on_reasoning) callbacks.on_reasoning(t);
}

// The part of `now` that the callbacks have not seen, given that `shown` was delivered by
// an attempt that broke off: a continuation of it gives the rest, a text it already holds
// gives nothing, and a different text is new.
std::string_view unseen(std::string_view now, std::string_view shown) {
    if (shown.empty() || now.empty()) return now;
    if (now.starts_with(shown)) return now.substr(shown.size());
    if (strip_whitespace(shown).find(strip_whitespace(now)) != std::string::npos) return {};
    return now;
}

// One call of `stream`: what both attempts share.
struct Call {
    const ResponsesClient& client;
    const StreamCallbacks& callbacks;
    const runtime::CancelFlag* cancel;
    std::string label;

    const HttpClient& http() const {
        if (client.http) return *client.http;
        static const auto fallback = shared_http_client();
        return *fallback;
    }

    ProviderError open_failure(const OpenFailure& failure) const {
        switch (failure.kind) {
            case OpenFailure::Kind::cancelled: return cancelled_error();
            case OpenFailure::Kind::head_timed_out:
                return send_failure(label, Error("no answer arrived"), client.config.api_key);
            case OpenFailure::Kind::failed: break;
        }
        return send_failure(label, failure.error, client.config.api_key);
    }

    Transient transient(std::string what, std::string_view detail) const {
        return Transient{.message = hide_key(label + what + std::string(detail), client.config.api_key)};
    }
};

// A refusal of the streaming form itself, which the same body without `stream` may get past.
bool refuses_streaming(long status, std::string_view body) {
    const bool stream_refused = status == 404 || status == 405 || status == 415 ||
                                (status == 400 && text::ascii_lower(body).find("stream") != std::string::npos);
    return stream_refused && !is_key_rejected(status, body) && !is_account_exhausted(status, body);
}

// The streamed attempt. Nothing means: go on with the non-streaming retry. `reply` is the
// reply under construction, which holds everything the callbacks were given.
std::optional<ProviderResult<ModelReply>> streaming_attempt(const Call& call, const json& body, ModelReply& reply) {
    auto opened = call.http().open_stream(responses_post(call.client, body), call.cancel, std::nullopt);
    if (!opened) return std::unexpected(call.open_failure(opened.error()));
    OpenedStream& stream = *opened;
    const http::Response& head = stream.head();

    if (head.status < 200 || head.status > 299) {
        auto error_body = stream.read_all(call.cancel);
        if (is_cancelled(call.cancel)) return std::unexpected(cancelled_error());
        const std::string text = error_body ? std::move(*error_body) : std::string();
        if (refuses_streaming(head.status, text)) return std::nullopt;
        return std::unexpected(classify_failed_response(call.label, head, text, call.client.config.api_key));
    }

    return read_responses_stream(stream, reply, call.callbacks, call.label, call.client.config.api_key, call.cancel);
}

// The same body without `stream`, read whole. `shown` is what the broken attempt already
// gave the callbacks; only what goes beyond it is delivered again.
ProviderResult<ModelReply> non_streaming_retry(const Call& call, const json& body, const ModelReply& shown) {
    auto opened = call.http().open_stream(responses_post(call.client, body), call.cancel, std::nullopt);
    if (!opened) return std::unexpected(call.open_failure(opened.error()));
    auto whole = opened->read_all(call.cancel);
    if (is_cancelled(call.cancel)) return std::unexpected(cancelled_error());
    const http::Response& head = opened->head();
    if (head.status < 200 || head.status > 299)
        return std::unexpected(
            classify_failed_response(call.label, head, whole ? *whole : std::string(), call.client.config.api_key));
    if (!whole) return std::unexpected(call.transient(" reply was cut off: ", whole.error().long_form()));
    auto parsed = bj::parse_strict(*whole);
    if (!parsed) return std::unexpected(call.transient(" reply was cut off: ", parsed.error().long_form()));
    if (const json* status = member(*parsed, "status"); status && status->is_string() && *status == "failed")
        return std::unexpected(could_not_answer(call.label, &*parsed));

    ModelReply reply = responses_final_reply(*parsed);
    const auto& cb = call.callbacks;
    if (const auto fresh = unseen(reply.reasoning, shown.reasoning); cb.on_reasoning && !fresh.empty())
        cb.on_reasoning(fresh);
    if (const auto fresh = unseen(reply.text, shown.text); cb.on_text && !fresh.empty()) cb.on_text(fresh);
    if (cb.on_tool_call)
        for (const auto& tool_call : reply.tool_calls) cb.on_tool_call(tool_call);
    return reply;
}

}  // namespace

// ---- the request ------------------------------------------------------------------------

json to_responses_input(std::span<const ChatMessage> history, std::string_view model) {
    json items = json::array();
    for (const ChatMessage& m : history) {
        if (m.role == "system") continue;
        if (m.role == "assistant") {
            if (const json* state = provider_state_for(m, ClientKind::responses, model); state && state->is_array())
                for (const json& item : *state)
                    if (is_replayable(item)) items.push_back(item);
            if (!m.content.empty())
                items.push_back(object_of({{"type", "message"},
                                           {"role", "assistant"},
                                           {"content", json::array({object_of({{"type", "output_text"},
                                                                               {"text", m.content}})})}}));
            if (m.tool_calls && m.tool_calls->is_array())
                for (const json& call : *m.tool_calls) items.push_back(function_call_item(call));
            continue;
        }
        if (m.role == "tool") {
            items.push_back(object_of({{"type", "function_call_output"},
                                       {"call_id", m.tool_call_id.value_or("")},
                                       {"output", m.content}}));
            continue;
        }
        json parts = json::array();
        if (!m.content.empty()) parts.push_back(object_of({{"type", "input_text"}, {"text", m.content}}));
        if (m.images)
            for (const std::string& image : *m.images)
                parts.push_back(object_of({{"type", "input_image"}, {"image_url", image}}));
        if (!parts.empty()) items.push_back(object_of({{"type", "message"}, {"role", m.role}, {"content", parts}}));
    }
    return items;
}

json to_responses_tools(const json& tools) {
    json out = json::array();
    if (!tools.is_array()) return out;
    for (const json& tool : tools) {
        const json* fn = member(tool, "function");
        if (!fn || !fn->is_object()) continue;
        const json* name = member(*fn, "name");
        if (!name) continue;
        const json* description = member(*fn, "description");
        const json* parameters = member(*fn, "parameters");
        out.push_back(object_of({
            {"type", "function"},
            {"name", *name},
            {"description", description ? *description : json("")},
            {"parameters", parameters ? *parameters
                                      : object_of({{"type", "object"}, {"properties", json::object()}})},
        }));
    }
    return out;
}

json build_responses_request(const ResponsesClient& client, std::span<const ChatMessage> history,
                             const json& tools) {
    std::string instructions;
    bool first = true;
    for (const ChatMessage& m : history) {
        if (m.role != "system") continue;
        if (!first) instructions += "\n\n";
        instructions += m.content;
        first = false;
    }
    json body = json::object();
    body["model"] = client.config.model;
    body["input"] = to_responses_input(history, client.config.model);
    body["store"] = false;
    // Nothing is kept on the provider's side, so its reasoning can come back only in the
    // encrypted form it hands out when asked.
    body["include"] = json::array({std::string(k_encrypted_reasoning)});
    body["max_output_tokens"] = k_responses_max_output_tokens;
    if (!instructions.empty()) body["instructions"] = std::move(instructions);
    if (json t = to_responses_tools(tools); !t.empty()) body["tools"] = std::move(t);
    body["reasoning"] = object_of({{"effort", std::string(responses_effort(client.config.model, client.config.effort))},
                                   {"summary", "auto"}});
    return body;
}

std::string responses_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/responses";
}

http::Request responses_post(const ResponsesClient& client, const json& body) {
    http::Request request;
    request.method = "POST";
    request.url = responses_url(client.config.base_url);
    add_key_header(request.headers, "Authorization", "Bearer ", client.config.api_key);
    request.headers.emplace_back("Content-Type", "application/json");
    if (client.config.opencode_session) request.headers.emplace_back("x-opencode-session", *client.config.opencode_session);
    request.body = bj::to_compact(body);
    return request;
}

// ---- reading answers --------------------------------------------------------------------

std::string reasoning_item_text(const json& item) {
    std::string gathered;
    auto take = [&](const json* parts) {
        if (!parts || !parts->is_array()) return;
        for (const json& part : *parts) {
            const json* t = member(part, "text");
            if (!t || !t->is_string()) continue;
            const std::string& raw = t->get_ref<const std::string&>();
            const std::string_view trimmed = text::trim(raw);
            if (trimmed.empty() || gathered.find(trimmed) != std::string::npos) continue;
            if (!gathered.empty()) gathered += '\n';
            gathered += raw;
        }
    };
    take(member(item, "summary"));
    take(member(item, "content"));
    return gathered;
}

ToolCall tool_call_from_item(const json& item) {
    ToolCall call;
    const json* arguments = member(item, "arguments");
    const std::string text = arguments && arguments->is_string() ? arguments->get<std::string>() : "{}";
    call.id = member(item, "call_id") ? text_member(item, "call_id") : text_member(item, "id");
    call.name = text_member(item, "name");
    call.arguments = parse_tool_arguments(text);
    return call;
}

ModelReply responses_final_reply(const json& response) {
    ModelReply reply;
    json reasoning_items = json::array();
    if (const json* output = member(response, "output"); output && output->is_array()) {
        for (const json& item : *output) {
            const json* type = member(item, "type");
            if (!type || !type->is_string()) continue;
            const std::string& kind = type->get_ref<const std::string&>();
            if (kind == "message") {
                if (const json* content = member(item, "content"); content && content->is_array())
                    for (const json& part : *content)
                        if (const json* t = member(part, "text"); t && t->is_string())
                            reply.text += t->get_ref<const std::string&>();
            } else if (kind == "reasoning") {
                reasoning_items.push_back(item);
                if (const std::string t = reasoning_item_text(item); !t.empty()) {
                    if (!reply.reasoning.empty()) reply.reasoning += '\n';
                    reply.reasoning += t;
                }
            } else if (kind == "function_call") {
                reply.tool_calls.push_back(tool_call_from_item(item));
            }
        }
    }
    if (!reasoning_items.empty()) reply.provider_state = std::move(reasoning_items);
    reply.usage = usage_of(response);
    const json* status = member(response, "status");
    if (!reply.tool_calls.empty()) reply.finish_reason = "tool_calls";
    else if (status && status->is_string() && *status == "incomplete") reply.finish_reason = "length";
    else reply.finish_reason = "stop";
    return reply;
}

ResponsesEventOutcome handle_responses_event(const json& event, ModelReply& reply, const StreamCallbacks& callbacks,
                                             std::string_view label) {
    using Kind = ResponsesEventOutcome::Kind;
    const json* type_member = member(event, "type");
    if (!type_member || !type_member->is_string()) return {};
    const std::string& type = type_member->get_ref<const std::string&>();

    if (type == "response.output_text.delta") {
        const std::string delta = text_member(event, "delta");
        if (delta.empty()) return {};
        reply.text += delta;
        if (callbacks.on_text) callbacks.on_text(delta);
    } else if (type == "response.reasoning_summary_text.delta") {
        const std::string delta = text_member(event, "delta");
        if (delta.empty()) return {};
        reply.reasoning += delta;
        if (callbacks.on_reasoning) callbacks.on_reasoning(delta);
    } else if (type == "response.output_item.done") {
        const json* item = member(event, "item");
        if (!item) return {};
        const std::string item_type = text_member(*item, "type");
        if (item_type == "reasoning") {
            add_reasoning_item(reply, *item, callbacks);
        } else if (item_type == "function_call") {
            reply.tool_calls.push_back(tool_call_from_item(*item));
            if (callbacks.on_tool_call) callbacks.on_tool_call(reply.tool_calls.back());
        }
    } else if (type == "response.completed" || type == "response.incomplete") {
        // A response cut short by the output limit ends with its own event; its object says
        // so in `status`, and it still carries the usage and the reasoning items to keep.
        const json* response = member(event, "response");
        if (!response) return {};
        return {.kind = Kind::completed, .reply = responses_final_reply(*response)};
    } else if (type == "response.failed") {
        return {.kind = Kind::failed, .error = could_not_answer(label, member(event, "response"))};
    } else if (type == "error") {
        // The stream's last word when the provider gives up mid-answer; going on would hand
        // back an empty or partial answer as if it were whole.
        std::string message = text_member(event, "message");
        if (message.empty())
            if (const json* error = member(event, "error")) message = text_member(*error, "message");
        if (message.empty()) message = k_could_not_answer;
        return {.kind = Kind::failed,
                .error = ProviderError(Transient{.message = std::string(label) + " could not answer: " + message})};
    }
    return {};
}

// ---- the call ---------------------------------------------------------------------------

ProviderResult<ModelReply> ResponsesClient::stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                                   StreamCallbacks callbacks,
                                                   const runtime::CancelFlag* cancel) const {
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    const Call call{*this, callbacks, cancel, std::string(get_provider_display_name(config.provider))};
    TRY(check_provider_request(call.label, config.base_url, responses_url(config.base_url), config.api_key));
    const json kept = build_responses_request(*this, messages, tools);
    json streaming = kept;
    streaming["stream"] = true;

    ModelReply gathered;
    auto result = streaming_attempt(call, streaming, gathered);
    if (!result) result = non_streaming_retry(call, kept, gathered);
    if (!*result) return std::unexpected(without_secrets(result->error(), config.api_key));
    ModelReply reply = std::move(**result);
    if (reply.provider_state) reply.provider_state = tag_provider_state(kind(), config.model, std::move(*reply.provider_state));
    return reply;
}

}  // namespace brind::llm
