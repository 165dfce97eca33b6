#include "tools/screenshots_folder.hpp"

#include "state/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brind::tools {

namespace fs = std::filesystem;

namespace {

// `folder` made (0700 for the parts made here) and owned by us with no access for others;
// false otherwise, so a folder another user planted is never used.
bool private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::optional<fs::path> private_runtime_folder(std::string_view name) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        fs::path ours = fs::path(runtime) / "brindlemarsh";
        if (private_folder(ours) && private_folder(ours / name)) return ours / name;
    }
    fs::path ours = state::app_data_dir() / name;
    std::error_code ec;
    fs::create_directories(ours.parent_path(), ec);
    if (private_folder(ours)) return ours;
    return std::nullopt;
}

fs::path screenshots_folder(const fs::path& root) {
    fs::path folder = root / ".brindlemarsh" / "screenshots";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (fs::is_directory(folder, ec)) return folder;
    return private_runtime_folder("screenshots").value_or(state::app_data_dir() / "screenshots");
}

}  // namespace brind::tools
