#pragma once
// The client for every provider that speaks the OpenAI chat-completions protocol,
// including the product's own gateway: one streamed request per call.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct ChatCompletionsClient final : ChatClient {
    ClientConfig config;
    std::optional<std::string> house_model;
    std::shared_ptr<const HttpClient> http;
    bool fast = false;
    bool fusion = false;

    ClientKind kind() const override { return ClientKind::chat_completions; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

// "{base}/chat/completions", every trailing "/" of the base removed first.
std::string chat_completions_url(std::string_view base_url);

// The addresses a call tries, in order: the gateway at its built-in address gets its
// alternate host first and then the usual address; everything else one address.
std::vector<std::string> chat_completions_targets(std::string_view provider, std::string_view base_url);

// Whether the route may carry "reasoning_effort": never OpenCode; always Ollama, Command
// Code, OpenCode Go and the gateway; others by the reasoning-model names in the model id.
bool reasoning_effort_eligible(std::string_view provider, std::string_view model);

// The "reasoning_effort" value sent, or none when the route is not eligible or the value
// is not one the protocol knows.
std::optional<std::string> chat_reasoning_effort(std::string_view provider, std::string_view model,
                                                 std::string_view effort);

// One history message in the protocol's shape. `model` picks the provider state that may be
// replayed (state made for another client or model is left out).
nlohmann::json chat_message_json(const ChatMessage& message, std::string_view model);

// The whole request body (an ordered map, so keys come out in byte order).
nlohmann::json chat_completions_body(const ChatCompletionsClient& client, std::span<const ChatMessage> messages,
                                     const nlohmann::json& tools);

// A one-sentence warning when `base_url` is plain http to a host that is not loopback
// (localhost, 127.0.0.0/8, ::1): the key and the conversation would travel unencrypted.
// Nothing for https, loopback or an address that cannot be read.
std::optional<std::string> plain_http_warning(std::string_view base_url);

}  // namespace brind::llm
