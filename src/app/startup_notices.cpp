#include "app/startup_notices.hpp"

#include "state/paths.hpp"

#include <utility>

namespace brind::app {

std::string settings_damaged_text(const std::filesystem::path& copy) {
    return "Your settings file could not be read. A copy was kept at " + state::path_display_text(copy) +
           ". Default settings are in use.";
}

void StartupNotices::add(StartupNotice notice) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(notice));
}

std::vector<StartupNotice> StartupNotices::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

}  // namespace brind::app
