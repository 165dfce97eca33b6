#include "llm/fusion.hpp"

#include "llm/runtime_keys.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

#include <memory>

namespace brind::llm {
namespace {

struct Candidate {
    std::string_view provider;
    std::string_view model;
};
constexpr Candidate k_candidates[] = {
    {"opencode-go", "space-bunny-free"},
    {"opencode-go", "longcat-2.5-preview-free"},
    {"openrouter", "openrouter/free"},
};

// Failures of the OpenCode Go candidates are the more telling ones to show, and among
// equals a passing failure is worth more than a refused key or an empty account.
int rank_of(const state::ModelRoute& route, const ProviderError& error) {
    int rank = route.provider == "opencode-go" ? 2 : 0;
    if (const Transient* t = error.transient(); t && !t->key_rejected && !t->account_exhausted) rank += 1;
    return rank;
}

}  // namespace

std::vector<state::ModelRoute> fusion_candidates(const state::ModelRoute& route, const RuntimeKeys& runtime_keys) {
    std::vector<state::ModelRoute> out;
    for (const auto& row : k_candidates) {
        state::ModelRoute c;
        c.provider = std::string(row.provider);
        c.model = std::string(row.model);
        if (row.provider == "opencode-go") c.key = route.key;
        else c.key = runtime_keys.key_for(row.provider);
        c.effort = route.effort;
        c.session_id = route.session_id;
        c.house_model = route.house_model;
        c.max_steps = route.max_steps;
        c.fast = route.fast;
        c.extended_effort = false;
        if (row.provider == "opencode-go" || c.key) out.push_back(std::move(c));
    }
    return out;
}

ProviderResult<ModelReply> FusionClient::stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                                StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const {
    struct Shared {
        StreamCallbacks callbacks;
        std::atomic<bool> produced{false};
    };
    auto shared = std::make_shared<Shared>();
    shared->callbacks = std::move(callbacks);

    const std::size_t n = candidates_.size();
    const std::size_t s = n == 0 ? 0 : start_.load() % n;
    std::optional<ProviderError> kept;
    int kept_rank = -1;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (s + k) % n;
        const auto& route = candidates_[i];
        // A candidate is never the rotation itself, so it needs no run-only keys: its own
        // key is already in its route.
        auto client = client_for_model(route, RuntimeKeys());
        if (!client) {
            ProviderError error(client.error());
            if (const int r = rank_of(route, error); r > kept_rank) kept = std::move(error), kept_rank = r;
            continue;
        }
        StreamCallbacks wrapped;
        if (shared->callbacks.on_text)
            wrapped.on_text = [shared](std::string_view t) {
                shared->produced = true;
                shared->callbacks.on_text(t);
            };
        if (shared->callbacks.on_reasoning)
            wrapped.on_reasoning = [shared](std::string_view t) {
                shared->produced = true;
                shared->callbacks.on_reasoning(t);
            };
        if (shared->callbacks.on_tool_call)
            wrapped.on_tool_call = [shared](const ToolCall& call) {
                shared->produced = true;
                shared->callbacks.on_tool_call(call);
            };
        auto result = (*client)->stream(messages, tools, std::move(wrapped), cancel);
        // A stop is the caller's decision, not a candidate's failure: pass it on at once.
        if (!result && result.error().message() == http::k_cancelled && !result.error().transient()) return result;
        if (result || shared->produced) {
            start_.store(i);
            return result;
        }
        if (const int r = rank_of(route, result.error()); r > kept_rank) kept = std::move(result.error()), kept_rank = r;
    }
    start_.store(0);
    if (kept) return std::unexpected(std::move(*kept));
    return std::unexpected(ProviderError(Error(std::string(k_no_free_model))));
}

}  // namespace brind::llm
