#include "platform/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <exception>
#include <vector>

namespace brind::runtime {

// ---- CancelFlag ----------------------------------------------------------------------------

void CancelFlag::raise() {
    std::map<CallbackId, std::function<void()>> to_run;
    {
        std::lock_guard lock(mutex_);
        if (raised_.load(std::memory_order_relaxed)) return;
        raised_.store(true, std::memory_order_release);
        to_run.swap(callbacks_);
        invoking_ = true;
        invoker_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (auto& [id, callback] : to_run) {
        try {
            callback();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cancel callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "cancel callback failed\n");
        }
    }
    {
        std::lock_guard lock(mutex_);
        invoking_ = false;
    }
    cv_.notify_all();
}

bool CancelFlag::wait_for(std::chrono::milliseconds timeout) const {
    if (raised()) return true;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return raised_.load(std::memory_order_relaxed); });
}

CancelFlag::CallbackId CancelFlag::on_raise(std::function<void()> callback) const {
    {
        std::lock_guard lock(mutex_);
        if (!raised_.load(std::memory_order_relaxed)) {
            CallbackId id = next_id_++;
            callbacks_.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancelFlag::remove_callback(CallbackId id) const {
    if (id == 0) return;
    std::unique_lock lock(mutex_);
    callbacks_.erase(id);
    // The raising thread may be running this very callback right now; wait until it is done
    // unless we are that thread (a callback removing itself).
    if (invoking_ && invoker_ != std::this_thread::get_id())
        cv_.wait(lock, [&] { return !invoking_; });
}

CancelToken make_cancel_token() { return std::make_shared<CancelFlag>(); }

CancelCallback::CancelCallback(const CancelFlag* flag, std::function<void()> callback)
    : flag_(flag) {
    if (flag_) id_ = flag_->on_raise(std::move(callback));
}

CancelCallback::~CancelCallback() {
    if (flag_) flag_->remove_callback(id_);
}

// ---- pools ---------------------------------------------------------------------------------

namespace {

void run_guarded(const std::function<void()>& task, const char* where) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: task failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: task failed with an unknown exception\n", where);
    }
}

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes; cut at a character boundary so the name stays valid text.
    std::size_t len = name.size() < 15 ? name.size() : 15;
    if (len < name.size())
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    std::string cut = name.substr(0, len);
    pthread_setname_np(pthread_self(), cut.c_str());
}

class WorkerPool {
public:
    explicit WorkerPool(std::size_t n) : count_(n) {
        for (std::size_t i = 0; i < n; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "worker pool: cannot start a thread: %s\n", e.what());
            }
        }
    }
    void push(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    std::size_t count() const { return count_; }

private:
    void loop() {
        set_thread_name("brind-worker");
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            run_guarded(task, "worker");
        }
    }

    std::size_t count_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

class BlockingPool {
public:
    void push(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        // Every queued task is owed one idle thread; start a new thread when none is spare.
        if (idle_ > queue_.size()) {
            queue_.push_back(std::move(task));
            lock.unlock();
            cv_.notify_one();
            return;
        }
        lock.unlock();
        auto first = std::make_shared<std::function<void()>>(std::move(task));
        try {
            std::thread([this, first] { loop(std::move(*first)); }).detach();
        } catch (const std::exception& e) {
            // No thread to be had: queue it for whichever thread frees up first.
            std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
            lock.lock();
            queue_.push_back(std::move(*first));
            lock.unlock();
            cv_.notify_one();
        }
    }

private:
    void loop(std::function<void()> first) {
        set_thread_name("brind-blocking");
        run_guarded(first, "blocking");
        first = nullptr;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                bool got = cv_.wait_for(lock, k_blocking_idle_timeout, [&] { return !queue_.empty(); });
                --idle_;
                if (!got) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            run_guarded(task, "blocking");
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
};

// Immortal: detached work may still be running while static destructors run at exit.
WorkerPool& worker_pool() {
    static WorkerPool* pool = [] {
        unsigned hw = std::thread::hardware_concurrency();
        return new WorkerPool(hw < 2 ? 2 : hw);
    }();
    return *pool;
}

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    set_thread_name(start->name);
    run_guarded(start->body, start->name.c_str());
    return nullptr;
}

}  // namespace

void spawn(std::function<void()> task) { worker_pool().push(std::move(task)); }

void spawn_blocking(std::function<void()> task) { blocking_pool().push(std::move(task)); }

std::size_t worker_count() { return worker_pool().count(); }

std::size_t usable_processors(std::size_t limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(count), 1, std::max<std::size_t>(limit, 1));
}

bool spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) {
        std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t min = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = stack_bytes < min ? min : stack_bytes;
        size = (size + page - 1) / page * page;
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    auto* start = new ThreadStart{std::move(name), std::move(body)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

}  // namespace brind::runtime
