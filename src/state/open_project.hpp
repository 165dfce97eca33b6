#pragma once
// OpenProject: the project folder open in the window, if any. Reads return a copy; one lock,
// never held while another is taken.

#include "state/settings.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace brind::state {

class OpenProject {
public:
    explicit OpenProject(std::optional<std::filesystem::path> folder = std::nullopt);
    OpenProject(const OpenProject&) = delete;
    OpenProject& operator=(const OpenProject&) = delete;

    // The open project at start: the settings' lastProject when it names an existing
    // directory (symbolic links followed); otherwise none (empty text included).
    static std::optional<std::filesystem::path> initial(const Settings& settings);

    std::optional<std::filesystem::path> path() const;
    void set(std::optional<std::filesystem::path> folder);

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
};

}  // namespace brind::state
