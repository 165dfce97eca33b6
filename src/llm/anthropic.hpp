#pragma once
// The client for the Anthropic Messages API: one request per call, the whole reply read at once.
// The callbacks still fire, once per content block in block order, after the reply is in.
//
// Thinking blocks leave a reply as provider state tagged with this client and model, and are
// replayed only to the same client and model: their signatures are meaningless elsewhere.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct AnthropicClient final : ChatClient {
    ClientConfig config;
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::anthropic; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

// The version the Messages API is asked to speak.
inline constexpr std::string_view k_anthropic_version = "2023-06-01";
// `max_tokens` of a request without a thinking budget.
inline constexpr int k_anthropic_max_tokens = 16000;

// One request as it goes out: address, headers (the key's only when there is one) and body.
struct AnthropicRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    nlohmann::json body;
};

// The history as Messages message objects, in history order. Assistant messages start with
// the thinking blocks `model` itself produced for them (other clients' and models' state is
// never replayed); system messages are left out.
nlohmann::json to_anthropic_messages(std::span<const ChatMessage> messages, std::string_view model);

// Whether the model takes adaptive thinking (rather than a fixed budget), and whether it is
// one of the newest models, which also take a summarized thinking display.
bool takes_adaptive_thinking(std::string_view model);
bool is_newest_claude_model(std::string_view model);

// The whole request of one call. Never fails: what cannot be used is dropped or defaulted.
AnthropicRequest build_anthropic_request(const AnthropicClient& client, std::span<const ChatMessage> messages,
                                         const nlohmann::json& tools);

// Reads a complete Messages reply, firing the callbacks in block order. Thinking blocks are
// kept, whole, as provider state tagged with `model`. A reply without a stop reason (missing,
// null, empty or not text) did not finish: it comes back `incomplete`, its finish reason empty.
ModelReply read_anthropic_reply(const nlohmann::json& reply, std::string_view model,
                                const StreamCallbacks& callbacks);

}  // namespace brind::llm
