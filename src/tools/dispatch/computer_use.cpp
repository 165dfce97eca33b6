#include "tools/dispatch/computer_use.hpp"

#include <mutex>
#include <string>

#include "tools/call/tool_context.hpp"

namespace brind::tools {
namespace {

struct NotedSession {
    std::mutex mutex;
    std::string session;
};

NotedSession& noted() {
    // Never destroyed: calls on detached threads may still read it at exit.
    static NotedSession* n = new NotedSession();
    return *n;
}

}  // namespace

void note_computer_use_session(std::string_view session) {
    NotedSession& n = noted();
    std::lock_guard lock(n.mutex);
    n.session = session;
}

bool computer_use_active_for(std::string_view session) {
    if (!computer_use_active.load(std::memory_order_relaxed)) return false;
    NotedSession& n = noted();
    std::lock_guard lock(n.mutex);
    return n.session.empty() || n.session == session;
}

bool targets_desktop_for(const nlohmann::json& args, std::string_view session) {
    return targets_desktop_when(args, computer_use_active_for(session));
}

}  // namespace brind::tools
