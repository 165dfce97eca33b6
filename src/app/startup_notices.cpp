#include "app/startup_notices.hpp"

#include "state/paths.hpp"

#include <mutex>
#include <utility>

namespace brind::app {
namespace {

struct Notices {
    std::mutex mutex;
    std::vector<StartupNotice> pending;  // guarded by mutex
};

// Immortal: a page may still ask while the process is exiting.
Notices& notices() {
    static auto* n = new Notices;
    return *n;
}

}  // namespace

std::string settings_damaged_text(const std::filesystem::path& copy) {
    return "Your settings file could not be read. A copy was kept at " + state::path_display_text(copy) +
           ". Default settings are in use.";
}

void add_startup_notice(StartupNotice notice) {
    std::lock_guard lock(notices().mutex);
    notices().pending.push_back(std::move(notice));
}

std::vector<StartupNotice> take_startup_notices() {
    std::lock_guard lock(notices().mutex);
    return std::exchange(notices().pending, {});
}

void reset_startup_notices_for_tests() {
    std::lock_guard lock(notices().mutex);
    notices().pending.clear();
}

}  // namespace brind::app
