#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>

#include "platform/text.hpp"

namespace brind::files {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

// Path text for messages and names: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p) { return brind::text::lossy_utf8(p.native()); }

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

// Durability of the rename itself; a folder that cannot be synced changes nothing we can fix.
void sync_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

constexpr std::string_view k_temp_suffix = ".tmp";

std::string atomic_temp_name(const std::string& name, std::uint64_t pid, std::uint64_t number) {
    return name + "." + std::to_string(pid) + "." + std::to_string(number) + std::string(k_temp_suffix);
}

// The decimal number after the last "." of `s`, which is cut off it; none when that part
// is empty, holds anything but digits or does not fit.
std::optional<std::uint64_t> take_last_number(std::string_view& s) {
    std::size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = s.substr(dot + 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    s = s.substr(0, dot);
    return value;
}

}  // namespace

std::optional<std::uint64_t> atomic_temp_writer_pid(std::string_view file_name) {
    if (!file_name.ends_with(k_temp_suffix)) return std::nullopt;
    std::string_view rest = file_name.substr(0, file_name.size() - k_temp_suffix.size());
    if (!take_last_number(rest)) return std::nullopt;
    auto pid = take_last_number(rest);
    if (!pid || rest.empty()) return std::nullopt;
    return pid;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    std::string name = path_text(target.filename());
    if (name.empty()) name = "file";
    std::uint64_t number = g_temp_counter.fetch_add(1);
    std::filesystem::path temp = target;
    temp.replace_filename(atomic_temp_name(name, static_cast<std::uint64_t>(getpid()), number));
    const std::string what = "write " + path_text(target);

    int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(os_error(what, errno));
    auto discard = [&](Error e) {
        ::unlink(temp.c_str());
        return std::unexpected<Error>(std::move(e));
    };

    // A file the user made private stays private after we replace it.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);

    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return discard(std::move(written).error().context(what));
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return discard(os_error(what, e));
    }
    if (::close(fd) != 0) return discard(os_error(what, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return discard(os_error("rename " + path_text(temp) + " -> " + path_text(target), errno));
    sync_folder(target.parent_path());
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
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
    OpenedFile file;
    file.fd = process::UniqueFd(::open(path.c_str(), flags));
    if (!file.fd) return std::unexpected(OpenFailure{errno});
    if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(OpenFailure{errno});
    if (!S_ISREG(file.info.st_mode))
        return std::unexpected(OpenFailure{S_ISDIR(file.info.st_mode) ? EISDIR : EINVAL, true,
                                           S_ISDIR(file.info.st_mode)});
    const int now = ::fcntl(file.fd.get(), F_GETFL);
    if (now >= 0) ::fcntl(file.fd.get(), F_SETFL, now & ~O_NONBLOCK);
    return file;
}

std::expected<void, int> read_to_end(int fd, std::string& out, std::size_t max_bytes) {
    constexpr std::size_t k_chunk = 64 * 1024;
    std::size_t left = max_bytes;
    while (left > 0) {
        const std::size_t at = out.size();
        // Within what the caller reserved, so a small file costs no big zero-filled chunk.
        const std::size_t room = out.capacity() - at;
        const std::size_t want = std::min(left, room > 0 ? room : k_chunk);
        out.resize(at + want);
        const ssize_t n = ::read(fd, out.data() + at, want);
        if (n < 0) {
            out.resize(at);
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        out.resize(at + static_cast<std::size_t>(n));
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
