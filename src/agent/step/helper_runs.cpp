#include "agent/step/helper_runs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "agent/step/tool_executor.hpp"

namespace brind::agent {

namespace {

std::atomic<std::size_t> g_running{0};

// What the workers share with the waiting call. The workers only reach `run` while the call
// waits for them, so the call's own records that `run` refers to are still alive.
struct SideBySide {
    std::size_t count = 0;
    const runtime::CancelFlag* stop = nullptr;
    const std::function<HelperResult(std::size_t)>* run = nullptr;

    std::mutex mutex;  // guards the members below
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t workers = 0;
    std::vector<std::optional<HelperResult>> results;

    // The next helper to start, or nothing when all are taken or the run is stopped (then
    // the rest stay unstarted).
    std::optional<std::size_t> take() {
        std::lock_guard lock(mutex);
        if (next == count || (stop && stop->raised())) return std::nullopt;
        return next++;
    }

    void work() {
        while (auto index = take()) {
            HelperResult result = fail("the helper could not run");
            ++g_running;
            try {
                result = (*run)(*index);
            } catch (const std::exception& e) {
                result = format_tool_error_text("task failed", std::string("subagent failed: ") + e.what());
            } catch (...) {
                result = format_tool_error_text("task failed", "subagent failed: it stopped with an unknown failure");
            }
            --g_running;
            std::lock_guard lock(mutex);
            results[*index] = std::move(result);
        }
        std::lock_guard lock(mutex);
        --workers;
        changed.notify_all();
    }
};

}  // namespace

std::vector<std::optional<HelperResult>> run_helpers_side_by_side(std::size_t count, std::size_t width,
                                                                  const runtime::CancelFlag* stop,
                                                                  const std::function<HelperResult(std::size_t)>& run) {
    auto shared = std::make_shared<SideBySide>();
    shared->count = count;
    shared->stop = stop;
    shared->run = &run;
    shared->results.assign(count, std::nullopt);
    const std::size_t threads = std::min(std::max<std::size_t>(width, 1), count);
    shared->workers = threads;
    for (std::size_t w = 0; w < threads; ++w) runtime::spawn_blocking([shared] { shared->work(); });
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->workers == 0; });
    return std::move(shared->results);
}

std::size_t helpers_running() { return g_running.load(); }

}  // namespace brind::agent
