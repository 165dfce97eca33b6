#include "tools/viewing/screenshots_folder.hpp"

#include "state/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

// `folder` made when missing, with nothing above it made; it must be a folder of this user
// and not a link. With `only_ours` nobody else may enter it.
bool own_folder(const fs::path& folder, bool only_ours) {
    if (::mkdir(folder.c_str(), only_ours ? 0700 : 0777) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if (only_ours && (info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

fs::path numbered(const fs::path& path, int n) {
    if (n == 0) return path;
    return path.parent_path() / (path.stem().string() + "-" + std::to_string(n) + path.extension().string());
}

constexpr int k_name_tries = 1000;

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
    if (!root.empty()) {
        const fs::path project = root / ".brindlemarsh";
        if (own_folder(project, false) && own_folder(project / "screenshots", true)) return project / "screenshots";
    }
    return private_runtime_folder("screenshots").value_or(state::app_data_dir() / "screenshots");
}

Result<std::pair<fs::path, process::UniqueFd>> open_new_file(const fs::path& path) {
    for (int n = 0;; ++n) {
        fs::path candidate = numbered(path, n);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return std::pair{std::move(candidate), process::UniqueFd(fd)};
        if (errno != EEXIST || n >= k_name_tries) return fail(std::string(std::strerror(errno)));
    }
}

Result<fs::path> write_new_file(const fs::path& path, std::string_view bytes) {
    fs::path temporary = path;
    temporary.replace_filename("." + path.filename().string() + ".part");
    auto [partial, file] = TRY(open_new_file(temporary));
    auto give_up = [&partial](int error) -> Result<fs::path> {
        ::unlink(partial.c_str());
        return fail(std::string(std::strerror(error)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int error = w < 0 ? errno : EIO;
            file.reset();
            return give_up(error);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(file.get()) != 0 && errno != EINVAL) {
        const int error = errno;
        file.reset();
        return give_up(error);
    }
    if (::close(file.release()) != 0) return give_up(errno);
    for (int n = 0;; ++n) {
        fs::path candidate = numbered(path, n);
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
        if (errno != EEXIST || n >= k_name_tries) return give_up(errno);
    }
}

}  // namespace brind::tools
