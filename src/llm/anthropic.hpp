#pragma once
// The client for the Anthropic Messages API: one request per call, the whole reply read at once.

#include <memory>
#include <optional>
#include <string>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct AnthropicClient final : ChatClient {
    std::string provider;
    std::string api_key;
    std::string model;
    std::string base_url;
    std::string effort;
    std::optional<std::string> opencode_session;
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::anthropic; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

}  // namespace brind::llm
