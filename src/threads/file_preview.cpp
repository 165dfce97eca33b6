#include "threads/file_preview.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

Result<fs::path> resolve_preview_path(const state::AppState& state, std::string_view path,
                                      std::optional<std::string_view> folder) {
    const std::string_view root = folder ? text::trim(*folder) : std::string_view();
    if (root.empty()) return state::resolve_in_project(state, path);
    std::error_code ec;
    if (!fs::is_directory(fs::status(fs::path(std::string(root)), ec))) return fail("folder does not exist");
    return state::resolve_in_workspace(fs::path(std::string(root)), path, false);
}

// The whole regular file, at most `limit` bytes; nothing past the limit is read.
Result<std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
    const std::string shown = "read " + state::path_display_text(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(os_error(shown, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(shown, errno));
    if (S_ISDIR(st.st_mode)) return fail("cannot preview a directory");
    if (!S_ISREG(st.st_mode)) return fail(Error(shown, Error("not a regular file")));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("file too large to preview");
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(shown, errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit since fstat is refused like one that was too large.
    if (got > limit) return fail("file too large to preview");
    out.resize(got);
    if (!text::is_valid_utf8(out)) return fail(Error(shown, Error("stream did not contain valid UTF-8")));
    return out;
}

}  // namespace

Result<std::string> read_file_preview(const state::AppState& state, std::string_view path,
                                      std::optional<std::string_view> folder) {
    const fs::path resolved = TRY(resolve_preview_path(state, path, folder));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return fail("file does not exist");
    if (S_ISDIR(st.st_mode)) return fail("cannot preview a directory");
    return read_regular_file(resolved, k_preview_max_bytes);
}

}  // namespace brind::threads
