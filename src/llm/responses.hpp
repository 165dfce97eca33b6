#pragma once
// The client for the OpenAI Responses API, reached for some models through OpenCode: one
// streamed request per call, with one non-streaming retry when the provider refuses the
// streaming form or the stream breaks before anything useful arrived.
//
// Requests are stateless on the provider side (`store` is false and the whole history goes
// every time); what the provider must see again of an earlier answer, its reasoning items with
// their encrypted content, travels back in the assistant message's provider state, tagged with
// this client and model.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

// The answer length every request asks for.
inline constexpr int k_responses_max_output_tokens = 32000;
// What every request asks to be included in the answer: the reasoning items' encrypted content,
// the only form in which a stateless request can hand them back.
inline constexpr std::string_view k_encrypted_reasoning = "reasoning.encrypted_content";

struct ResponsesClient final : ChatClient {
    ClientConfig config;
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::responses; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

// ---- the request ------------------------------------------------------------------------

// The input items of a history. Reasoning items an assistant message carries are replayed
// only when they were made by this kind of client for `model` (or carry no tag at all), and
// only when they hold their encrypted content: an item that has only its id is left out.
nlohmann::json to_responses_input(std::span<const ChatMessage> history, std::string_view model);
// The function tools of an array of function-tool schemas; elements without a function name
// are dropped, and anything but an array gives none.
nlohmann::json to_responses_tools(const nlohmann::json& tools);
// The request body without `stream`: the form the non-streaming retry sends.
nlohmann::json build_responses_request(const ResponsesClient& client, std::span<const ChatMessage> history,
                                       const nlohmann::json& tools);
// {base_url without trailing slashes}/responses.
std::string responses_url(std::string_view base_url);
// The POST of `body` to responses_url; the key header only when there is a key.
http::Request responses_post(const ResponsesClient& client, const nlohmann::json& body);

// ---- reading answers --------------------------------------------------------------------

// The reply a finished response object describes. Its provider state is the bare array of
// reasoning items (the client tags it before handing the reply on). Never fails.
ModelReply responses_final_reply(const nlohmann::json& response);
// The readable text of one reasoning item: its summary and content parts, each once.
std::string reasoning_item_text(const nlohmann::json& item);
// One function-call item as a tool call. Arguments that are not JSON become the note object
// of parse_tool_arguments, so the tool runner can tell the model instead of running the tool
// with no arguments.
ToolCall tool_call_from_item(const nlohmann::json& item);

// What one streamed event did to the reply under construction.
struct ResponsesEventOutcome {
    enum class Kind { proceed, completed, failed };
    Kind kind = Kind::proceed;
    std::optional<ModelReply> reply;     // for completed: the reply of the final response object
    std::optional<ProviderError> error;  // for failed
};

// Applies one parsed event. Text and reasoning-summary deltas and finished reasoning and
// function-call items go into `reply` and out through the callbacks. "response.completed"
// and "response.incomplete" give the reply of their response object; "response.failed" and
// an "error" event give "{label} could not answer: {message}". Anything else is passed over.
ResponsesEventOutcome handle_responses_event(const nlohmann::json& event, ModelReply& reply,
                                             const StreamCallbacks& callbacks, std::string_view label);

// Reads the events of a successful streamed response into `reply`, which then holds all the
// callbacks were given. Gives the reply of the last "response.completed" or
// "response.incomplete" event once the body ends, whatever the connection does after it; an
// error at once for "response.failed" and "error" events. A body that ends or breaks without
// such an event was cut: nothing (ask again without streaming) when no answer text or tool
// call had come yet; otherwise the gathered reply marked `incomplete` when the body ended,
// and "{label} stream dropped: {error}" when it broke. A line longer than
// sse::k_max_line_bytes stops the stream with a plain error. `key` is hidden in every text.
std::optional<ProviderResult<ModelReply>> read_responses_stream(OpenedStream& body, ModelReply& reply,
                                                                const StreamCallbacks& callbacks,
                                                                std::string_view label, std::string_view key,
                                                                const runtime::CancelFlag* cancel);

}  // namespace brind::llm
