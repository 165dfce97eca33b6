#include "app/startup_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brind::app {
namespace {

std::chrono::steady_clock::time_point startup_instant() {
    // Set by whichever caller comes first, then never changed.
    static const std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
    return instant;
}

std::mutex& stderr_lock() {
    static auto* m = new std::mutex;  // immortal: log lines may come from threads at exit
    return *m;
}

}  // namespace

std::uint64_t startup_elapsed_ms() {
    auto start = startup_instant();
    auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string startup_line(std::uint64_t ms, std::string_view message) {
    std::string line = "[startup] arrived +";
    line += std::to_string(ms);
    line += "ms  ";
    line += message;
    return line;
}

void startup_log(std::string_view message) {
    if (std::getenv("BRIND_STARTUP_LOG") == nullptr) return;
    std::string line = startup_line(startup_elapsed_ms(), message);
    line += '\n';
    std::lock_guard lock(stderr_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace brind::app
