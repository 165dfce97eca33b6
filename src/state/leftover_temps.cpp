#include "state/leftover_temps.hpp"

#include "platform/files.hpp"

#include <sys/stat.h>

#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

// The last change of a regular file that is not a link, or nothing.
std::optional<std::chrono::system_clock::time_point> regular_file_mtime(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::vector<fs::path> remove_leftover_temp_files(std::span<const fs::path> folders, std::uint64_t own_pid,
                                                 std::chrono::system_clock::time_point started) {
    std::vector<fs::path> removed;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            auto writer = files::atomic_temp_writer_pid(path.filename().native());
            if (!writer || *writer == own_pid) continue;
            auto changed = regular_file_mtime(path);
            if (!changed || *changed >= started) continue;
            std::error_code gone;
            if (fs::remove(path, gone)) removed.push_back(path);
        }
    }
    return removed;
}

}  // namespace brind::state
