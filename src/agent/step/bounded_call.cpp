#include "agent/step/bounded_call.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace brind::agent {

namespace {

// What the call and its waiter share; the call may outlive the waiter.
struct BoundedCallState {
    runtime::CancelFlag cancel;
    runtime::CancelFlag done;
    std::mutex mutex;
    std::optional<llm::ProviderResult<llm::ModelReply>> result;
};

}  // namespace

std::optional<llm::ProviderResult<llm::ModelReply>> stream_within(std::shared_ptr<const llm::ChatClient> client,
                                                                  std::vector<llm::ChatMessage> messages,
                                                                  std::chrono::milliseconds limit,
                                                                  const runtime::CancelFlag* stop) {
    // A run already stopped starts no call, and so leaves no transfer behind.
    if (!client || (stop && stop->raised())) return std::nullopt;
    auto state = std::make_shared<BoundedCallState>();
    runtime::spawn_blocking([state, client = std::move(client), messages = std::move(messages)]() mutable {
        auto reply = client->stream(messages, nlohmann::json(), llm::StreamCallbacks{}, &state->cancel);
        // The client and the request are let go before the call says it is done: the waiter
        // may return at once, and at the program's exit a client destroyed on this thread
        // afterwards would race the destruction of the statics it uses.
        client.reset();
        std::vector<llm::ChatMessage>().swap(messages);
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(reply);
        }
        state->done.raise();
    });

    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + limit;
    while (true) {
        if (state->done.raised()) {
            std::lock_guard lock(state->mutex);
            return std::move(state->result);
        }
        const auto now = clock.mono();
        if ((stop && stop->raised()) || now >= deadline) {
            // A raised flag ends the client's call at once; waiting for that keeps the call
            // from running on past its caller, and past the program's statics at exit.
            state->cancel.raise();
            state->done.wait_for(k_cancelled_call_join);
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        clock.sleep_for(std::min(left, k_bounded_call_poll), &state->done);
    }
}

bool has_token_counts(const llm::TokenUsage& usage) {
    return usage.input > 0 || usage.output > 0 || usage.cached > 0;
}

}  // namespace brind::agent
