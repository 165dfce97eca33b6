#include "llm/anthropic.hpp"

namespace brind::llm {

ProviderResult<ModelReply> AnthropicClient::stream(std::span<const ChatMessage>, const nlohmann::json&, StreamCallbacks,
                                      const runtime::CancelFlag*) const {
    return std::unexpected(ProviderError(Error("this model client is not available in this build yet")));
}

}  // namespace brind::llm
