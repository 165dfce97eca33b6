#include "threads/file_preview.hpp"

#include "platform/files.hpp"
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
    auto file = files::open_regular_file(path);
    if (!file && file.error().directory) return fail("cannot preview a directory");
    if (!file && file.error().not_regular) return fail(Error(shown, Error("not a regular file")));
    if (!file) return fail(os_error(shown, file.error().error));
    if (static_cast<std::uint64_t>(file->info.st_size) > limit) return fail("file too large to preview");
    std::string out;
    out.reserve(static_cast<std::size_t>(file->info.st_size) + 1);
    // One byte past the limit shows a file that grew since fstat; it is refused like one too large.
    if (auto read = files::read_to_end(file->fd.get(), out, static_cast<std::size_t>(limit) + 1); !read)
        return fail(os_error(shown, read.error()));
    if (out.size() > limit) return fail("file too large to preview");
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
