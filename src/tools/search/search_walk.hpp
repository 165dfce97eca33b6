#pragma once
// The folder walk under glob and grep: depth first, entries in the order the file system lists
// them, symbolic links not followed, and the list of folders that hold dependencies, build
// output, caches and tool data, which no search enters unless asked to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brind::tools {

// Exact, case-sensitive names of the folders a search leaves out.
inline constexpr std::array<std::string_view, 26> k_skipped_dir_names = {
    ".m2",     ".git",    "dist",     "venv",       ".npm",        "Pods",        "build",
    ".venv",   ".next",   ".nuxt",    "target",     ".cache",      ".cargo",      ".local",
    "vendor",  "AppData", ".rustup",  ".gradle",    ".output",     "coverage",    ".terraform",
    "__pycache__", ".pnpm-store", ".svelte-kit", "node_modules", ".brindlemarsh",
};

bool is_skipped_dir_name(std::string_view name);

// The entry's own type: a link is a link, whatever it points to.
enum class EntryType : std::uint8_t { file, dir, symlink, other };

struct WalkEntry {
    std::string_view path;  // the walk base, then "/" and the names below it
    std::size_t name_start = 0;
    std::size_t depth = 0;  // 0 for the walk base itself
    EntryType type = EntryType::other;

    std::string_view name() const { return path.substr(name_start); }
    // The part of `path` below the walk base ("" for the base itself).
    std::string_view below_base(std::size_t base_len) const {
        return depth == 0 ? std::string_view{} : path.substr(base_len + (path[base_len] == '/' ? 1 : 0));
    }
};


// A walked path as text for the model: invalid UTF-8 replaced, as state::path_display_text
// gives it, without building a std::filesystem::path on the way.
std::string walked_path_text(std::string_view path);

// Threads for a search: as many as the processors this process may run on (which a container
// or taskset may make fewer than the machine's), from 1 to `most`.
std::size_t search_thread_count(std::size_t most);

// True when the entry is itself a folder (not a link to one) whose name is in the list.
bool is_skipped_dir(const WalkEntry& entry);

enum class WalkStep : std::uint8_t { next, skip_dir, stop };

// Walks `base` depth first. `visit` sees every entry, the base included; answering skip_dir for
// a folder keeps the walk out of it, stop ends the walk. `unreadable` is called for each folder
// that cannot be listed (its entry was visited already); stop ends the walk there too. The
// base is entered when it is a folder or a link to one; below it, links are never followed.
// A base that does not exist gives no entries.
//
// With `enters`, folders are listed ahead of the walk on a few threads of the walk's own, so
// the file system works on several folders at once while `visit` still sees every entry in the
// same order, on the calling thread. `enters` is asked of each folder found below the base,
// on any of those threads, before `visit` sees it: it must be safe to call from several
// threads at once and answer false for every folder `visit` would keep the walk out of, since
// a folder it lets through may be opened and listed, and its own folders too.
using EnterTest = std::function<bool(const WalkEntry&)>;
void walk_tree(std::string_view base, const std::function<WalkStep(const WalkEntry&)>& visit,
               const std::function<WalkStep()>& unreadable = {}, const EnterTest& enters = {});

}  // namespace brind::tools
