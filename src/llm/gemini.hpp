#pragma once
// The client for Google Gemini's generateContent: one request per call, the whole reply
// read at once. The conversation goes out as Gemini "contents" (tool results travel back by
// name, grouped into one user turn); the reply's raw parts come back as provider state when
// they hold function calls, so thought signatures reach the next request unchanged.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct GeminiClient final : ChatClient {
    ClientConfig config;  // the address is the Gemini descriptor's own (gemini_request_url)
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::gemini; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

// The label of every Gemini error text.
inline constexpr std::string_view k_gemini_label = "Gemini";

// Points every Gemini client at another address (scheme, host and an optional path prefix);
// nullopt restores the Gemini descriptor's base address.
void set_gemini_base_url_for_tests(std::optional<std::string> base_url);

// "{base}/v1beta/models/{model}:generateContent", where {base} is the Gemini descriptor's base
// address (state/providers.hpp) unless a test points it elsewhere, the model id
// percent-encoded so that no id can change the path or add a query.
std::string gemini_request_url(std::string_view model);

// The media type and payload of a "data:" address (views into `image`, or a static
// "image/png" when the header names no type); nothing for any other text. The payload is
// not checked or decoded.
std::optional<std::pair<std::string_view, std::string_view>> parse_data_url(std::string_view image);

// The "thinkingConfig" for a model id and effort text: a "thinkingLevel" for Gemini 3 and
// later, a "thinkingBudget" for Gemini 2.5 and later 2.x, nothing otherwise.
std::optional<nlohmann::json> gemini_thinking_config(std::string_view model, std::string_view effort);

// The "contents" array for a history. `model` picks which stored provider state may be
// replayed (only raw parts this client kind made for this model). Turns that would carry no
// part, and empty text parts, are left out: the API refuses both.
nlohmann::json gemini_contents(std::span<const ChatMessage> history, std::string_view model);

// The "functionDeclarations" made from function-tool schemas (an empty array for a value
// that is not an array).
nlohmann::json gemini_function_declarations(const nlohmann::json& tools);

// The whole request body. An empty system text and an empty declaration list are left out
// rather than sent empty, which the API refuses.
nlohmann::json gemini_request_body(std::span<const ChatMessage> history, const nlohmann::json& tools,
                                   std::string_view model, std::string_view effort);

// Token counts of a reply: cached from "cachedContentTokenCount", input the prompt count
// less the cached ones, output candidates plus thoughts. Only non-negative integers count.
TokenUsage gemini_usage(const nlohmann::json& reply);

// Turns a parsed generateContent reply into the model reply, calling `callbacks` in part
// order. Call ids are "gemini_{n}_{name}"; n counts on from the number of calls already in
// `history`, and an id the history already holds is skipped, so ids never repeat across the
// steps of a conversation. Provider state, when the reply holds a function call, is the
// whole parts array tagged for this client kind and `model`. A candidate without a finish
// reason (missing, empty or not text) had not finished: the reply is `incomplete`, its finish
// reason empty; with no candidate at all the finish reason is "STOP".
ModelReply read_gemini_reply(const nlohmann::json& reply, std::string_view model,
                             std::span<const ChatMessage> history, const StreamCallbacks& callbacks);

}  // namespace brind::llm
