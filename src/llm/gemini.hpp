#pragma once
// The client for Google Gemini's generateContent: one request per call, the whole reply
// read at once.

#include <memory>
#include <string>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct GeminiClient final : ChatClient {
    std::string api_key;
    std::string model;
    std::string effort;
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::gemini; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

}  // namespace brind::llm
