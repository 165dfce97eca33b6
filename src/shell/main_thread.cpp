// Reaching the main thread from anywhere: posted tasks on the default GLib main context.
#include "shell/detail.hpp"
#include "shell/shell.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brind::shell {

namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

namespace detail {
void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }
}  // namespace detail

bool is_main_thread() {
    if (g_main_context_is_owner(g_main_context_default())) return true;
    return g_main_thread.load() == std::this_thread::get_id();
}

void run_on_main(std::function<void()> task) {
    // Always posted, also from the main thread, so that tasks keep their order and a
    // caller never meets its own task re-entrantly.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void AppHandle::post(std::function<void(App&)> task) const {
    run_on_main([app = app_, life = life_, task = std::move(task)] {
        if (!life.expired()) task(*app);
    });
}

bool run_on_main_and_wait(std::function<void()> task, std::chrono::milliseconds deadline) {
    if (is_main_thread()) {
        task();
        return true;
    }
    enum : int { Pending, Running, Done, Abandoned };
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int state = Pending;
        std::function<void()> task;
    };
    auto shared = std::make_shared<Shared>();
    shared->task = std::move(task);
    run_on_main([shared] {
        {
            std::lock_guard lock(shared->m);
            if (shared->state == Abandoned) return;
            shared->state = Running;
        }
        shared->task();
        shared->task = nullptr;
        {
            std::lock_guard lock(shared->m);
            shared->state = Done;
        }
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, deadline, [&] { return shared->state != Pending; })) {
        shared->state = Abandoned;
        return false;
    }
    // Started: the task may refer to our caller's locals, so wait for it to end.
    shared->cv.wait(lock, [&] { return shared->state == Done; });
    return true;
}

}  // namespace brind::shell
