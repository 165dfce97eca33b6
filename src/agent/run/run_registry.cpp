#include "agent/run/run_registry.hpp"

#include <nlohmann/json.hpp>

namespace brind::agent {

RunRegistry::RunRegistry() = default;
RunRegistry::~RunRegistry() = default;

std::optional<std::string> RunRegistry::last_session() const {
    std::lock_guard lock(last_session_mutex_);
    return last_session_;
}

void RunRegistry::set_last_session(std::optional<std::string> session) {
    std::lock_guard lock(last_session_mutex_);
    last_session_ = std::move(session);
}

// --- runs ---

runtime::CancelToken RunRegistry::begin_run(const std::string& session) {
    runtime::CancelToken fresh = runtime::make_cancel_token();
    runtime::CancelToken previous;
    {
        std::lock_guard lock(runs_mutex_);
        auto [it, inserted] = runs_.try_emplace(session, fresh);
        if (!inserted) {
            previous = std::move(it->second);
            it->second = fresh;
        }
    }
    // One turn per session: a previous turn still winding down is told to stop. Raised
    // outside the lock because raising runs the flag's callbacks.
    if (previous) previous->raise();
    return fresh;
}

runtime::CancelToken RunRegistry::register_run(const std::string& session) {
    std::lock_guard lock(runs_mutex_);
    auto [it, inserted] = runs_.try_emplace(session);
    if (inserted) it->second = runtime::make_cancel_token();
    return it->second;
}

bool RunRegistry::run_is_active(const std::string& session) const {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(session);
    return it != runs_.end() && !it->second->raised();
}

bool RunRegistry::any_run_active() const {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [_, flag] : runs_)
        if (!flag->raised()) return true;
    return false;
}

void RunRegistry::stop_all_runs() {
    std::vector<runtime::CancelToken> flags;
    {
        std::lock_guard lock(runs_mutex_);
        for (const auto& [_, flag] : runs_) flags.push_back(flag);
    }
    // Raising runs the flags' callbacks (which may wake waits that call back into this
    // registry), so it happens with no lock held.
    for (const auto& flag : flags) flag->raise();
}

void RunRegistry::request_run_stop(const std::string& session) {
    runtime::CancelToken flag;
    {
        std::lock_guard lock(runs_mutex_);
        auto it = runs_.find(session);
        if (it == runs_.end()) return;
        flag = it->second;
    }
    flag->raise();
}

std::vector<SteerMessage> RunRegistry::finish_run(const std::string& session, const runtime::CancelToken& own) {
    std::lock_guard runs_lock(runs_mutex_);
    auto it = runs_.find(session);
    if (it == runs_.end() || !own || it->second != own) return {};
    std::vector<SteerMessage> left;
    {
        std::lock_guard steering_lock(steering_mutex_);
        if (auto s = steering_.find(session); s != steering_.end()) {
            left = std::move(s->second);
            steering_.erase(s);
        }
    }
    runs_.erase(it);
    return left;
}

// --- steering ---

bool RunRegistry::queue_steer_message(const std::string& session, std::string id, std::string prompt,
                                      std::vector<nlohmann::json> attachments) {
    std::lock_guard runs_lock(runs_mutex_);
    if (!runs_.contains(session)) return false;
    std::lock_guard steering_lock(steering_mutex_);
    auto& list = steering_[session];
    if (list.size() >= k_steer_limit) return false;
    list.push_back(SteerMessage{std::move(id), std::move(prompt), std::move(attachments)});
    return true;
}

std::vector<SteerMessage> RunRegistry::take_steer_messages(const std::string& session) {
    std::lock_guard lock(steering_mutex_);
    auto it = steering_.find(session);
    if (it == steering_.end()) return {};
    std::vector<SteerMessage> out = std::move(it->second);
    steering_.erase(it);
    return out;
}

}  // namespace brind::agent
