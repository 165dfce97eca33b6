#pragma once
// The product's free model: a rotation over a short list of free upstream models that
// answers with the first one that works and starts the next call where the last answered.

#include <atomic>
#include <vector>

#include "llm/chat_client.hpp"

namespace brind::llm {

class RuntimeKeys;

// The usable candidate routes for a route of provider "fusion", in list order; a candidate
// that needs a key of its own takes the one handed over for this run.
std::vector<state::ModelRoute> fusion_candidates(const state::ModelRoute& route, const RuntimeKeys& runtime_keys);

// What a call returns when there is no candidate at all.
inline constexpr std::string_view k_no_free_model = "no free model is available right now";

class FusionClient final : public ChatClient {
public:
    explicit FusionClient(std::vector<state::ModelRoute> candidates, std::size_t start = 0)
        : candidates_(std::move(candidates)), start_(start) {}

    ClientKind kind() const override { return ClientKind::fusion; }
    ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                      StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const override;

    const std::vector<state::ModelRoute>& candidates() const { return candidates_; }
    std::size_t start() const { return start_.load(); }

private:
    std::vector<state::ModelRoute> candidates_;
    mutable std::atomic<std::size_t> start_;
};

}  // namespace brind::llm
