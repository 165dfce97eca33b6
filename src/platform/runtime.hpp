#pragma once
// The process-wide runtime: cancel flags, the worker pool for asynchronous commands, the
// elastic pool for blocking work, and named long-lived threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brind::runtime {

// A one-way flag: once raised it stays raised (each turn gets a fresh one). Waits on it wake
// as soon as it is raised, and callbacks registered with on_raise run on the raising thread.
class CancelFlag {
public:
    using CallbackId = std::uint64_t;

    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // Waits up to `timeout`; true when the flag is (or becomes) raised.
    bool wait_for(std::chrono::milliseconds timeout) const;

    // Registers a callback run once when the flag is raised. When it already is, the callback
    // runs at once on the calling thread and 0 is returned. Ids are never 0.
    // Registration leaves the flag's state alone, so a const flag (the form waits are handed)
    // takes callbacks too.
    CallbackId on_raise(std::function<void()> callback) const;
    // Unregisters a callback. On return the callback is not running on another thread and will
    // not run later, so it may safely refer to the caller's locals. Unknown ids are ignored.
    void remove_callback(CallbackId id) const;

private:
    std::atomic<bool> raised_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::map<CallbackId, std::function<void()>> callbacks_;
    mutable CallbackId next_id_ = 1;
    bool invoking_ = false;
    std::thread::id invoker_;
};

using CancelToken = std::shared_ptr<CancelFlag>;
CancelToken make_cancel_token();

// Registers a callback for the lifetime of this object (nothing when `flag` is null).
class CancelCallback {
public:
    CancelCallback(const CancelFlag* flag, std::function<void()> callback);
    ~CancelCallback();
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;

private:
    const CancelFlag* flag_ = nullptr;
    CancelFlag::CallbackId id_ = 0;
};

// Runs `task` on the fixed worker pool (max(2, hardware threads) threads). A task that throws
// is logged to standard error; the pool lives on.
void spawn(std::function<void()> task);

// Runs `task` on the elastic blocking pool: a thread is added whenever none is idle, so long
// waits never starve it; idle threads end after k_blocking_idle_timeout.
void spawn_blocking(std::function<void()> task);
inline constexpr std::chrono::seconds k_blocking_idle_timeout{30};

// Starts a detached, named thread (the name is cut to 15 bytes, the kernel's limit) with the
// given stack size (0: the default). False when the thread cannot be created.
bool spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes = 0);

// The number of threads of the worker pool.
std::size_t worker_count();

// How many processors this process may run on (its affinity set, which a pinned or confined
// start narrows), from 1 to `limit`.
std::size_t usable_processors(std::size_t limit);

}  // namespace brind::runtime
