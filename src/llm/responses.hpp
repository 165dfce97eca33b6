#pragma once
// The client for the OpenAI Responses API, reached for some models through OpenCode: one streamedn// request per call, with a non-streaming retry.

#include <memory>
#include <optional>
#include <string>

#include "llm/chat_client.hpp"
#include "llm/http_client.hpp"

namespace brind::llm {

struct ResponsesClient final : ChatClient {
    std::string provider;
    std::string api_key;
    std::string model;
    std::string base_url;
    std::string effort;
    std::optional<std::string> opencode_session;
    std::shared_ptr<const HttpClient> http;

    ClientKind kind() const override { return ClientKind::responses; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;
};

}  // namespace brind::llm
