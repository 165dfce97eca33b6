#pragma once
// One model reply within a time limit, for calls outside the step loop (compaction, the
// one-shot commands): no retries, no fallback, no stream callbacks. The call runs on the
// blocking pool with a cancel flag of its own, raised when the time runs out or the run is
// stopped. The cancelled call ends at once, and the caller waits for that (in real time, at
// most k_cancelled_call_join) before it answers; only a client that ignores the flag is left
// to end on its own, owning everything it touches.

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/provider_errors.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::agent {

// How often the waiting side looks at the stop flag and the time.
inline constexpr std::chrono::milliseconds k_bounded_call_poll{60};
// How long a call whose flag was raised is waited for before it is left to end on its own.
inline constexpr std::chrono::milliseconds k_cancelled_call_join{5'000};

// The reply, the client's error, or nothing when the limit passed first or `stop` (may be
// null) was raised. The time goes by runtime::clock().
std::optional<llm::ProviderResult<llm::ModelReply>> stream_within(std::shared_ptr<const llm::ChatClient> client,
                                                                  std::vector<llm::ChatMessage> messages,
                                                                  std::chrono::milliseconds limit,
                                                                  const runtime::CancelFlag* stop);

// Whether a reply reported any tokens.
bool has_token_counts(const llm::TokenUsage& usage);

}  // namespace brind::agent
