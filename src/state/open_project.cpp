#include "state/open_project.hpp"

#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

OpenProject::OpenProject(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> OpenProject::initial(const Settings& settings) {
    if (!settings.last_project || settings.last_project->empty()) return std::nullopt;
    fs::path folder(*settings.last_project);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::optional<fs::path> OpenProject::path() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

void OpenProject::set(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

}  // namespace brind::state
