#include "threads/stored_file.hpp"

#include "state/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brind::threads {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<StoredFile> read_stored_file(const std::filesystem::path& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return StoredFile{};
        // Opening a device or socket may fail for its own reasons; it is still no file of ours.
        if (errno == ENXIO || errno == ENODEV) return StoredFile{StoredFileState::not_a_file, {}};
        return fail(os_error("open " + state::path_display_text(path), errno).long_form());
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(os_error("read " + state::path_display_text(path), errno).long_form());
    if (!S_ISREG(st.st_mode)) return StoredFile{StoredFileState::not_a_file, {}};
    StoredFile out{StoredFileState::read, {}};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("read " + state::path_display_text(path), errno).long_form());
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> keep_stored_file_aside(const std::filesystem::path& path) {
    TRY(state::keep_damaged_file_aside(path, 1000));
    return {};
}

}  // namespace brind::threads
