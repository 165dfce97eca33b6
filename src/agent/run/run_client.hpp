#pragma once
// The run's model client holder: the route the run started with, the route in use now and
// the client built for it. The step loop swaps the client when the effort changes, when the
// user types a key for this run only, or when the run moves to a backup route; a call that
// already took the client keeps streaming from it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "llm/chat_client.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/result.hpp"
#include "state/model_route.hpp"

namespace brind::agent {

class RunClient {
public:
    // Fixed when the run starts.
    const std::string requested_effort;
    const std::string initial_effort;
    const state::ModelRoute original_route;
    const bool effort_restore;
    const bool effort_step_down;
    std::atomic<bool> backup_allowed{false};
    std::atomic<bool> own_key{false};
    std::atomic<bool> effort_capped{false};

    // `runtime_keys` (never null) is the store of keys handed over for this run only that
    // every client built here looks in.
    RunClient(state::ModelRoute route, std::shared_ptr<const llm::ChatClient> client, std::string requested_effort,
              bool effort_restore, bool effort_step_down, std::shared_ptr<const llm::RuntimeKeys> runtime_keys);

    // The client the next model call uses (copied under the lock).
    std::shared_ptr<const llm::ChatClient> client() const;
    state::ModelRoute route() const;
    std::string effort() const;
    std::optional<std::string> key_in_use() const;
    bool is_on_backup_route() const;
    std::string current_client_provider() const;

    // Rebuilds the client for a new effort; true when it was swapped. With the effort capped,
    // whatever reads as "max" becomes "high".
    bool set_run_effort(std::string_view effort);
    // Caps the effort for the rest of the run (a run at "max" goes on at "high").
    void cap_run_effort();
    // Picks up a key typed for this run only; true when the client was rebuilt.
    bool refresh_client_for_runtime_key();
    const llm::RuntimeKeys& runtime_keys() const { return *runtime_keys_; }
    const std::shared_ptr<const llm::RuntimeKeys>& shared_runtime_keys() const { return runtime_keys_; }
    bool switch_to_backup_route(std::string_view provider, std::string_view model, std::optional<std::string> key);

private:
    const std::shared_ptr<const llm::RuntimeKeys> runtime_keys_;
    mutable std::mutex mutex_;
    state::ModelRoute route_;
    std::string effort_;
    std::optional<std::string> key_in_use_;
    std::shared_ptr<const llm::ChatClient> client_;
    bool on_backup_ = false;
};

// Builds the run's client holder for a route, or the error of client_for_model.
Result<std::shared_ptr<RunClient>> open_run_client(state::ModelRoute route, std::string requested_effort,
                                                   bool effort_restore, bool effort_step_down,
                                                   std::shared_ptr<const llm::RuntimeKeys> runtime_keys);

// Whether the error, or a cause of it, is a stream cut before any output.
bool is_stream_cut_error(const llm::ProviderError& error);

}  // namespace brind::agent
