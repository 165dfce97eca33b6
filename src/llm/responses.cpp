#include "llm/responses.hpp"

namespace brind::llm {

ProviderResult<ModelReply> ResponsesClient::stream(std::span<const ChatMessage>, const nlohmann::json&, StreamCallbacks,
                                      const runtime::CancelFlag*) const {
    return std::unexpected(ProviderError(Error("this model client is not available in this build yet")));
}

}  // namespace brind::llm
