#pragma once
// A one-message channel between a main-thread completion and the worker that waits for it with
// a deadline on the process clock. The sender owns its end: a message sent after the receiver
// gave up is dropped. Not for other modules.

#include "platform/clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace brind::pane::detail {

template <typename T>
class OneSlot {
public:
    OneSlot() : shared_(std::make_shared<Shared>()) {}

    // The sending end, for the completion to own.
    std::function<void(T)> sender() const {
        return [shared = shared_](T value) {
            std::lock_guard lock(shared->m);
            if (shared->closed || shared->value) return;
            shared->value.emplace(std::move(value));
            shared->cv.notify_all();
        };
    }

    // Waits until the message came or `limit` passed on the process clock; nothing on a time-out.
    std::optional<T> wait(std::chrono::milliseconds limit) {
        const auto& clock = runtime::clock();
        const auto deadline = clock.mono() + limit;
        std::unique_lock lock(shared_->m);
        while (!shared_->value) {
            auto now = clock.mono();
            if (now >= deadline) break;
            // Slices keep a test clock's time honest; the system clock wakes on the message.
            auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
            shared_->cv.wait_for(lock, slice);
        }
        shared_->closed = true;
        return std::move(shared_->value);
    }

private:
    struct Shared {
        std::mutex m;  // guards value and closed
        std::condition_variable cv;
        std::optional<T> value;
        bool closed = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace brind::pane::detail
