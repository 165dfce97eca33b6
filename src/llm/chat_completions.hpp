#pragma once
// The client for every provider that speaks the OpenAI chat-completions protocol,
// including the product's own gateway: one streamed request per call.

#include <memory>
#include <optional>
#include <string>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct ChatCompletionsClient final : ChatClient {
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string effort;
    std::optional<std::string> opencode_session;
    std::optional<std::string> house_model;
    std::shared_ptr<const HttpClient> http;
    bool fast = false;
    bool fusion = false;

    ClientKind kind() const override { return ClientKind::chat_completions; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

}  // namespace brind::llm
