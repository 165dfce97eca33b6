#include "agent/run/run_client.hpp"

#include "llm/effort.hpp"

namespace brind::agent {

RunClient::RunClient(state::ModelRoute route, std::shared_ptr<const llm::ChatClient> client,
                     std::string requested_effort, bool effort_restore, bool effort_step_down,
                     std::shared_ptr<const llm::RuntimeKeys> runtime_keys)
    : requested_effort(std::move(requested_effort)),
      initial_effort(route.effort),
      original_route(route),
      effort_restore(effort_restore),
      effort_step_down(effort_step_down),
      runtime_keys_(std::move(runtime_keys)),
      route_(std::move(route)),
      client_(std::move(client)) {
    effort_ = route_.effort;
    key_in_use_ = route_.key;
}

std::shared_ptr<const llm::ChatClient> RunClient::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

state::ModelRoute RunClient::route() const {
    std::lock_guard lock(mutex_);
    return route_;
}

std::string RunClient::effort() const {
    std::lock_guard lock(mutex_);
    return effort_;
}

std::optional<std::string> RunClient::key_in_use() const {
    std::lock_guard lock(mutex_);
    return key_in_use_;
}

bool RunClient::is_on_backup_route() const {
    std::lock_guard lock(mutex_);
    return on_backup_;
}

std::string RunClient::current_client_provider() const {
    std::lock_guard lock(mutex_);
    return route_.provider;
}

bool RunClient::set_run_effort(std::string_view effort) {
    const std::string apply =
        effort_capped.load() && llm::clamp_effort_level(effort) == "max" ? std::string("high") : std::string(effort);
    std::lock_guard lock(mutex_);
    if (effort_ == apply) return false;
    state::ModelRoute next = route_;
    next.effort = apply;
    auto built = llm::client_for_model(next, *runtime_keys_);
    if (!built) return false;
    client_ = std::shared_ptr<const llm::ChatClient>(std::move(*built));
    route_ = std::move(next);
    effort_ = apply;
    return true;
}

void RunClient::cap_run_effort() {
    effort_capped.store(true);
    set_run_effort(effort());
}

bool RunClient::refresh_client_for_runtime_key() {
    std::lock_guard lock(mutex_);
    if (on_backup_ || own_key.load()) return false;
    auto key = runtime_keys_->key_for(route_.provider);
    if (!key) return false;
    if (key_in_use_ && *key_in_use_ == *key) return false;
    state::ModelRoute next = route_;
    next.key = *key;
    next.effort = effort_;
    auto built = llm::client_for_model(next, *runtime_keys_);
    if (!built) return false;
    client_ = std::shared_ptr<const llm::ChatClient>(std::move(*built));
    route_ = std::move(next);
    key_in_use_ = std::move(key);
    return true;
}

bool RunClient::switch_to_backup_route(std::string_view provider, std::string_view model,
                                       std::optional<std::string> key) {
    if (!backup_allowed.load() || !key) return false;
    std::lock_guard lock(mutex_);
    if (on_backup_) return false;
    state::ModelRoute next = route_;
    next.provider = std::string(provider);
    next.model = std::string(model);
    next.key = key;
    next.base_url.reset();
    auto built = llm::client_for_model(next, *runtime_keys_);
    if (!built) return false;
    client_ = std::shared_ptr<const llm::ChatClient>(std::move(*built));
    route_ = std::move(next);
    key_in_use_ = std::move(key);
    on_backup_ = true;
    return true;
}

Result<std::shared_ptr<RunClient>> open_run_client(state::ModelRoute route, std::string requested_effort,
                                                   bool effort_restore, bool effort_step_down,
                                                   std::shared_ptr<const llm::RuntimeKeys> runtime_keys) {
    auto client = TRY(llm::client_for_model(route, *runtime_keys));
    return std::make_shared<RunClient>(std::move(route), std::shared_ptr<const llm::ChatClient>(std::move(client)),
                                       std::move(requested_effort), effort_restore, effort_step_down,
                                       std::move(runtime_keys));
}

bool is_stream_cut_error(const llm::ProviderError& error) {
    // The record rides beside the error chain, so there is one place to look.
    const llm::Transient* t = error.transient();
    return t && t->stream_cut;
}

}  // namespace brind::agent
