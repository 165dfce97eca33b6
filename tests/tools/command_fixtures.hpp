#pragma once
// Helpers for the tests that run real shells: a recording line sink, waiting for a condition,
// the thread count, watching a child's process group after it was killed, and a process clock
// the test moves by hand.

#include "fixtures/eventually.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools::testing {

using namespace std::chrono_literals;
inline constexpr auto k_generous = 60s;

using brind::testing::eventually;

// Every line of both streams, in arrival order.
struct LineLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;

    static std::shared_ptr<const OutputSink> sink(const std::shared_ptr<LineLog>& self) {
        return std::make_shared<const OutputSink>([self](std::string_view stream, std::string_view text) {
            std::lock_guard lock(self->mutex);
            self->lines.emplace_back(stream, text);
        });
    }
    std::string line(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < lines.size() ? lines[i].second : std::string();
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

inline int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// While it lives, orphaned descendants are handed to this process, so a test can reap a
// grandchild itself and tell whether it was killed.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;

    // True once nothing is left of the group: its members that ended as orphans of ours are
    // reaped here, and then no process of the group exists any more.
    static bool group_gone(pid_t pgid) {
        return eventually([&] {
            int status = 0;
            while (::waitpid(-pgid, &status, WNOHANG) > 0) {
            }
            return ::kill(-pgid, 0) != 0 && errno == ESRCH;
        });
    }
    static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
};

// While it lives, a ManualClock is the process clock: a command's limit passes only when the
// test says, however slowly the command's shell starts.
struct ManualTime {
    runtime::ManualClock clock;
    ManualTime() { runtime::set_clock_for_tests(&clock); }
    ~ManualTime() { runtime::set_clock_for_tests(nullptr); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;
};

}  // namespace brind::tools::testing
