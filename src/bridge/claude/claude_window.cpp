#include "bridge/claude/claude_window.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace brind::bridge {
namespace {

struct Reporter {
    std::mutex mutex;  // guards hook; the hook itself is called outside it
    std::shared_ptr<const WindowEventHook> hook;
};

Reporter& reporter() {
    static Reporter* r = new Reporter;  // immortal: readers may report while the process exits
    return *r;
}

}  // namespace

bool install_window_reporter(WindowEventHook hook) {
    if (!hook) return false;
    Reporter& r = reporter();
    std::lock_guard lock(r.mutex);
    if (r.hook) return false;
    r.hook = std::make_shared<const WindowEventHook>(std::move(hook));
    return true;
}

bool report_context_window(const ContextWindow& window) {
    std::shared_ptr<const WindowEventHook> hook;
    {
        Reporter& r = reporter();
        std::lock_guard lock(r.mutex);
        hook = r.hook;
    }
    if (!hook) return false;
    (*hook)(k_bridge_window_event, nlohmann::json{{"model", window.model}, {"window", window.window}});
    return true;
}

void reset_window_reporter_for_tests() {
    Reporter& r = reporter();
    std::lock_guard lock(r.mutex);
    r.hook.reset();
}

}  // namespace brind::bridge
