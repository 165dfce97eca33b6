#pragma once
// Whole-file reads and writes. Stored state goes through write_file_atomically, so a crash or
// a full disk leaves the old version in place, never half a file.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::files {

// Path text for messages and names: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Writes `bytes` to a temporary file beside `target` (a TempEntry, see temp_files.hpp),
// flushes it to disk and renames it over the target; a target's permission bits are kept. On
// failure the temporary file is removed, the target is untouched and the error reads "write
// {path}" or "rename {tmp} -> {path}" over the OS text. `new_mode`, when given, is the
// permission bits of a file made where there was none; with `ModeRule::force` they are the
// final file's bits whatever the target had (a file that must stay private even where an older
// copy was wider). The rename replaces a link at the target's name; it never writes through it.
enum class ModeRule { keep_existing, force };
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<unsigned> new_mode = std::nullopt,
                                   ModeRule rule = ModeRule::keep_existing);

// Makes `folder` readable by the user alone (0700) in the mkdir itself; its missing parents
// are made as usual. A folder already there that others may enter, and that is the user's,
// is closed to them (a folder of ours an older version made with the mask's bits). Errors
// "create {path}" over the OS text; a non-folder at the name is ENOTDIR's.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions; the OS text
// of a failed write.
Result<void> write_all(int fd, std::string_view bytes);

// The whole file; errors "open {path}" / "read {path}" over the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

// A plain whole write (create or truncate), for small notes; error "write {path}".
Result<void> write_file_plain(const std::filesystem::path& path, std::string_view bytes);

// A file opened for reading that was a regular file when it was opened, with what fstat said.
struct OpenedFile {
    process::UniqueFd fd;
    struct stat info {};
};
// Why open_regular_file gave no file: the errno of the open or fstat, or, when it opened
// something else, `not_regular` (with `directory` for a folder). Callers word it themselves.
struct OpenFailure {
    int error = 0;
    bool not_regular = false;
    bool directory = false;
};
struct OpenRegularOptions {
    bool follow_links = true;  // false: a link as the last component fails with ELOOP
    // false: the descriptor keeps O_NONBLOCK, which reads of a regular file ignore; saves two
    // calls per file for a reader of many small files.
    bool back_to_blocking = true;
};
// Opens without blocking, so a pipe or a device put where a file was expected never holds the
// caller up, and keeps only a regular file; its descriptor is back in blocking mode unless the
// options say otherwise.
std::expected<OpenedFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                         OpenRegularOptions options = {});
// The same for `name` opened below the folder open at `dir_fd` (AT_FDCWD: as it stands), so
// that the kernel resolves only what is below that folder, and no path object is made.
std::expected<OpenedFile, OpenFailure> open_regular_file_at(int dir_fd, const char* name,
                                                            OpenRegularOptions options = {});

// Appends what `fd` still holds to `out`, at most `max_bytes` more; the errno of a failed read.
std::expected<void, int> read_to_end(int fd, std::string& out,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A regular file, by what a link points to, that this process may run.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace brind::files
