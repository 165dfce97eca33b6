#pragma once
// Where the program keeps its own files, and how a path text from the page or the agent
// becomes a path on disk. Plain functions over text, the environment (read on every call)
// and the file system; nothing here changes anything on disk.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {

// The folder inside every project that holds the program's per-project files.
inline constexpr std::string_view k_project_dot_folder = ".brindlemarsh";

// "com.tessevarn.brindlemarsh"; built once, kept for the life of the process.
const std::string& app_identifier();

// The program's data folder. Setup fixes it once with fix_app_data_dir, and from then on
// every load and save of the process meets in that one folder whatever the environment
// says later; before that (and in tests that run no setup) it is worked out on each call.
std::filesystem::path app_data_dir();

// The data folder as the environment gives it now: XDG_DATA_HOME when it is set, valid
// UTF-8 and absolute, else .local/share under the home folder (HOME when it is set, not
// empty and valid UTF-8, else the user database's entry for this user, else "."), joined
// with the identifier. Not created here.
std::filesystem::path resolve_app_data_dir();

// Decides the data folder for the rest of the process: the first call resolves it, every
// later call answers that same folder.
std::filesystem::path fix_app_data_dir();
// Forgets the fixed folder, so a test can fix another one.
void reset_app_data_dir_for_tests();

// Moves a stored file that cannot be used out of the way, to "{file}.damaged-{unix ms}" beside
// it, so that writing a fresh one loses nothing. The copy never replaces another file: when
// the name is taken, the names of the next milliseconds are tried, `names` names in all. The
// copy's path, or why the file could not be moved.
Result<std::filesystem::path> keep_damaged_file_aside(const std::filesystem::path& file, std::uint64_t names = 1);

// USERPROFILE, else HOME, else "."; a variable that is unset or not valid UTF-8 counts as
// missing.
std::filesystem::path home_folder();

// The settings' workspace folder when present, else home/Documents/BRINDLEMARSH.
std::filesystem::path workspace_dir(const std::optional<std::string>& workspace_dir_setting);

// A leading "~/" or "~\" replaced by the home folder; any other text unchanged.
std::string expand_home_prefix(std::string_view text);

// The longest existing leading part of `path` resolved by the OS, followed by the missing
// names unchanged; nothing when the walk back reaches "..", "." or the end of the path
// before an existing part.
std::optional<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path);

// Resolves `input` against `root`: trimmed, "~" expanded, made absolute, normalised and
// resolved where it exists. Unless `unconfined`, a result outside the canonical root is
// refused. Errors: "path is empty", "workspace root not readable: {e}",
// "path escapes the workspace root".
Result<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& root,
                                                   std::string_view input, bool unconfined);

// The last component of a path text when it is a plain name, "." components skipped as path
// iteration skips them ("a/b/" and "a/b/." give "b"); nothing for "", "/", "." or a last
// component "..".
std::optional<std::string_view> last_plain_name(std::string_view path);

// The path text without a leading "\\?\" (the verbatim prefix some callers write on
// paths they pass through from another system).
std::string_view without_verbatim_prefix(std::string_view path);

// The text of a path as it goes to the page or the model: invalid UTF-8 replaced by
// U+FFFD and a leading "\\?\" removed.
std::string path_display_text(const std::filesystem::path& path);

// The folder a shown path text leads back to. A name that is not valid UTF-8 reaches the page
// with U+FFFD in place of its stray bytes, and the page hands that text back: taken as it
// stands it would name a sibling whose name really holds U+FFFD. Each piece holding U+FFFD is
// therefore matched against its folder's entries as they would be shown; a text that more
// than one path shows as is ambiguous. A text without U+FFFD is the path itself.
struct ShownPath {
    enum class Kind { found, missing, ambiguous };
    Kind kind = Kind::missing;
    std::filesystem::path path;  // set when found
};
ShownPath resolve_shown_path(std::string_view text);

// Whether `path` lies below `folder` (not the folder itself), comparing whole components, so
// "/p/project-old" is not inside "/p/project". Both as given: resolve them first.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace brind::state
