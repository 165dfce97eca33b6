#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/temp_files.hpp"
#include "platform/text.hpp"

namespace brind::files {

std::string path_text(const std::filesystem::path& p) { return brind::text::lossy_utf8(p.native()); }

namespace {

// Durability of the rename itself; a folder that cannot be synced changes nothing we can fix.
void sync_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error(os_error_text(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<unsigned> new_mode, ModeRule rule) {
    const std::string what = "write " + path_text(target);
    // The final bits are decided first and the file is made with them, so a file that must
    // stay private (or that the user made private) is never readable by others, not even
    // between its creation and a later chmod. A file the user made private stays private
    // after we replace it.
    std::optional<unsigned> mode;
    struct stat st;
    if (rule == ModeRule::force && new_mode) mode = *new_mode & 07777;
    else if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    else if (new_mode) mode = *new_mode & 07777;
    auto made = TempEntry::file_beside(target, mode.value_or(0666));
    if (!made) return fail(std::move(made).error().context(what));
    TempEntry temp = std::move(*made);
    // The exact bits where the mask took some away (or a set-id bit the open cannot set).
    if (mode && ::fchmod(temp.fd(), *mode) != 0 && rule == ModeRule::force) return fail(os_error(what, errno));

    TRY_CTX(write_all(temp.fd(), bytes), what);
    if (::fsync(temp.fd()) != 0) return fail(os_error(what, errno));
    TRY_CTX(temp.close(), what);
    TRY_CTX(temp.rename_over(target), "rename " + path_text(temp.path()) + " -> " + path_text(target));
    sync_folder(target.parent_path());
    return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(folder.c_str(), &st) != 0) return fail(os_error("create " + path_text(folder), err));
    if (!S_ISDIR(st.st_mode)) return fail(os_error("create " + path_text(folder), ENOTDIR));
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), st.st_mode & 07700) != 0)
        return fail(os_error("create " + path_text(folder), errno));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open " + path_text(path), errno));
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(os_error("read " + path_text(path), e));
    }
    ::close(fd);
    return out;
}

Result<void> write_file_plain(const std::filesystem::path& path, std::string_view bytes) {
    const std::string what = "write " + path_text(path);
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(what, errno));
    auto written = write_all(fd, bytes);
    int close_rc = ::close(fd);
    if (!written) return fail(std::move(written).error().context(what));
    if (close_rc != 0) return fail(os_error(what, errno));
    return {};
}

std::expected<OpenedFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                         OpenRegularOptions options) {
    return open_regular_file_at(AT_FDCWD, path.c_str(), options);
}

std::expected<OpenedFile, OpenFailure> open_regular_file_at(int dir_fd, const char* name,
                                                            OpenRegularOptions options) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
    OpenedFile file;
    file.fd = process::UniqueFd(::openat(dir_fd, name, flags));
    if (!file.fd) return std::unexpected(OpenFailure{errno});
    if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(OpenFailure{errno});
    if (!S_ISREG(file.info.st_mode))
        return std::unexpected(OpenFailure{S_ISDIR(file.info.st_mode) ? EISDIR : EINVAL, true,
                                           S_ISDIR(file.info.st_mode)});
    if (!options.back_to_blocking) return file;
    const int now = ::fcntl(file.fd.get(), F_GETFL);
    if (now >= 0) ::fcntl(file.fd.get(), F_SETFL, now & ~O_NONBLOCK);
    return file;
}

std::expected<void, int> read_to_end(int fd, std::string& out, std::size_t max_bytes) {
    constexpr std::size_t k_chunk = 64 * 1024;
    std::size_t left = max_bytes;
    while (left > 0) {
        const std::size_t at = out.size();
        // Into what the caller reserved when there is room, so a small file costs one read.
        const std::size_t room = out.capacity() - at;
        const std::size_t want = std::min(left, room > 0 ? room : k_chunk);
        ssize_t n = 0;
        int error = 0;
        // The new bytes are never zero-filled first: a reused buffer whose capacity a large
        // file grew would otherwise clear all of it for every small file after it.
        out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
            n = ::read(fd, data + at, want);
            if (n < 0) error = errno;
            return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (error == EINTR) continue;
            return std::unexpected(error);
        }
        if (n == 0) break;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace brind::files
