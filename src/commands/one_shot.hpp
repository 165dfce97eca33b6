#pragma once
// A channel for one answer from the main thread to a thread that waits for it: the sending
// end travels with the main-thread job, and dropping it unsent (a discarded job, a GTK
// callback that never came) wakes the waiting side instead of leaving it blocked.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brind::commands {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex m;  // guards message and closed
    std::condition_variable cv;
    std::optional<T> message;
    bool closed = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    OneShotSender(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // The first message is kept; a send after the waiting side gave up is dropped with the
    // channel.
    void send(T message) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->m);
            if (!state_->message) state_->message = std::move(message);
        }
        close();
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->m);
            state_->closed = true;
        }
        state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    // The message, or nothing once the sender is gone without one.
    std::optional<T> receive() {
        std::unique_lock lock(state_->m);
        state_->cv.wait(lock, [&] { return state_->closed; });
        return std::move(state_->message);
    }
    // The same, or nothing when `deadline` passes first.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->m);
        state_->cv.wait_until(lock, deadline, [&] { return state_->closed; });
        return std::move(state_->message);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace brind::commands
