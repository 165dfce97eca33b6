// What a copy changed, and its two ends: keep (the changes applied to the project) and discard.

#include <unistd.h>

#include <atomic>

#include "bridge/copies/copies.hpp"
#include "bridge/session/live_sessions.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

// Listings run on pool threads that share names and take no lock, so each gets an index of
// its own.
std::atomic<std::uint64_t> g_status_index_counter{1};

constexpr std::string_view k_copy_record_name = "copy.json";
constexpr std::string_view k_copy_patch_name = "changes.patch";

bool copy_entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A real folder, not a symbolic link to one.
bool is_real_copy_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The files of a patch: one "diff --git" header each (content lines never begin so).
std::uint64_t patch_file_count(std::string_view patch) {
    std::uint64_t count = 0;
    for (std::string_view line : text::split(patch, "\n"))
        if (line.starts_with("diff --git ")) ++count;
    return count;
}

// Deletes the copy folder's entries, changes.patch and copy.json last; stops at the first
// failure, so that the record outlives whatever could not be deleted.
Result<void> delete_copy_folder(const fs::path& copy_folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(copy_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != k_copy_record_name && name != k_copy_patch_name) entries.push_back(entry.path());
    }
    if (ec) return fail(ec.message());
    entries.push_back(copy_folder / k_copy_patch_name);
    entries.push_back(copy_folder / k_copy_record_name);
    for (const fs::path& entry : entries) {
        fs::remove_all(entry, ec);
        if (ec) return fail(ec.message());
    }
    fs::remove(copy_folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

// remove_copy's work; its error is the reason alone, which each caller words.
Result<void> take_copy_away(const fs::path& root, const fs::path& project, const fs::path& copy_folder,
                            const fs::path& worktree_folder) {
    if (!root.is_absolute() || copy_folder.parent_path() != root || !is_copy_chat_id(copy_folder.filename().string()) ||
        worktree_folder.parent_path() != copy_folder)
        return fail("it is not in the copies folder");
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(copy_folder, ec))) {
        // Someone else's folder behind a link is not ours: only the link goes.
        fs::remove(copy_folder, ec);
        if (ec) return fail(ec.message());
        return {};
    }
    for (const fs::path& tree : {worktree_folder, copy_folder / "copy"})
        if (is_real_copy_folder(tree))
            (void)jobs::git_stdout(project, {"-c", "core.longpaths=true", "worktree", "remove", "--force",
                                             files::path_text(tree)});
    if (is_real_copy_folder(project)) (void)jobs::git_stdout(project, {"worktree", "prune"});
    if (!copy_entry_exists(copy_folder)) return {};
    if (auto deleted = delete_copy_folder(copy_folder); !deleted) {
        if (!copy_entry_exists(copy_folder / k_copy_record_name) && !copy_entry_exists(worktree_folder) &&
            !copy_entry_exists(copy_folder / "copy"))
            return {};
        return deleted;
    }
    return {};
}

Result<std::uint64_t> finish_applied_keep(const fs::path& root, const fs::path& copy_folder, const CopyFile& record,
                                          std::uint64_t count) {
    if (auto removed = take_copy_away(root, record.project, copy_folder, copy_worktree_folder(copy_folder, record));
        !removed)
        return fail(std::string(k_applied_not_removed_text) + removed.error().message());
    return count;
}

// Starts a listing's index as a copy of the worktree's own index, whose stat data spares
// hashing every file again; without one the listing starts empty. The copy keeps the index's
// own modification time: git reads an entry again when the file's time is not older than the
// index's, which is what catches an edit of the same size in the second the entry was taken.
// A copy stamped with the present would pass such an edit as unchanged, and Keep would lose it.
void seed_listing_index(const fs::path& work, const fs::path& index) {
    auto own = jobs::git_stdout(work, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    std::error_code ec;
    if (!own) return;
    const fs::path own_index(std::string(text::trim(*own)));
    const auto taken = fs::last_write_time(own_index, ec);
    if (ec || !fs::copy_file(own_index, index, fs::copy_options::overwrite_existing, ec)) return void(fs::remove(index, ec));
    fs::last_write_time(index, taken, ec);
    if (ec) fs::remove(index, ec);
}

}  // namespace

Result<std::string> diff_copy(const fs::path& copy_folder, const CopyFile& record, const std::string& extra) {
    const fs::path work = copy_work_folder(copy_folder, record);
    const fs::path index = copy_folder / ("status-idx-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(g_status_index_counter.fetch_add(1)));
    const jobs::GitEnv env = {{"GIT_INDEX_FILE", index.string()}};
    auto diff = [&]() -> Result<std::string> {
        seed_listing_index(work, index);
        // With a seeded index, "-m" keeps the stat data of entries that match the base, so the
        // add below hashes only what changed; a seed that cannot serve is read over plainly.
        if (!jobs::run_git(work, {"read-tree", "-m", record.base}, env))
            TRY(jobs::run_git(work, {"read-tree", record.base}, env));
        TRY(jobs::run_git(work, {"-c", "core.longpaths=true", "-c", "core.safecrlf=false", "add", "-A", ":/"}, env));
        return jobs::run_git(work, jobs::staged_diff_args(extra, record.base), env);
    }();
    std::error_code ec;
    fs::remove(index, ec);
    return diff;
}

Result<std::vector<std::string>> list_changed_files(const fs::path& copy_folder, const CopyFile& record) {
    const std::string names = text::lossy_utf8(TRY(diff_copy(copy_folder, record, "--name-only")));
    std::vector<std::string> files;
    for (std::string_view line : text::split(names, "\n")) {
        std::string_view name = text::trim(line);
        if (!name.empty()) files.emplace_back(name);
    }
    return files;
}

Result<CopyInfo> copy_status_for(const fs::path& root, std::string_view chat) {
    if (!is_copy_chat_id(chat)) return fail(std::string(k_unknown_chat_text));
    const fs::path copy_folder = root / std::string(chat);
    const auto record = load_copy_file(copy_folder);
    if (!record) return fail(std::string(k_no_copy_text));
    const auto changed = TRY(list_changed_files(copy_folder, *record));
    return CopyInfo{files::path_text(copy_work_folder(copy_folder, *record)), changed.size()};
}

Result<void> remove_copy(const fs::path& root, const fs::path& project, const fs::path& copy_folder,
                         const fs::path& worktree_folder) {
    if (auto removed = take_copy_away(root, project, copy_folder, worktree_folder); !removed)
        return fail("could not remove the separate copy: " + removed.error().message());
    return {};
}

Result<CopyInfo> bridge_copy_status(std::string_view chat) { return copy_status_for(TRY(bridge_copies_root()), chat); }

Result<std::string> bridge_copy_diff(std::string_view chat) {
    if (!is_copy_chat_id(chat)) return fail(std::string(k_unknown_chat_text));
    const fs::path copy_folder = TRY(bridge_copies_root()) / std::string(chat);
    const auto record = load_copy_file(copy_folder);
    if (!record) return fail(std::string(k_no_copy_text));
    std::string patch = TRY(diff_copy(copy_folder, *record, "--unified=2"));
    if (patch.size() > k_copy_diff_bytes) patch.resize(text::floor_char_boundary(patch, k_copy_diff_bytes));
    return text::lossy_utf8(patch);
}

Result<std::uint64_t> bridge_copy_keep(const std::string& chat, const BridgeWaits& waits) {
    if (bridge_session_running(chat)) return fail(std::string(k_keep_while_running_text));
    close_bridge_session(chat, waits);
    const fs::path root = TRY(bridge_copies_root());
    if (!is_copy_chat_id(chat)) return fail(std::string(k_unknown_chat_text));
    const fs::path copy_folder = root / chat;
    auto record = load_copy_file(copy_folder);
    if (!record) return fail(std::string(k_no_copy_text));
    std::lock_guard lock(project_copy_lock(record->project));
    // The lock may have been waited for: what an earlier keep did counts.
    record = load_copy_file(copy_folder);
    if (!record) return fail(std::string(k_no_copy_text));
    const fs::path patch_file = copy_folder / k_copy_patch_name;
    if (record->applied) {
        // Its patch is in the project already; only the removal is left to do.
        auto patch = files::read_file(patch_file);
        return finish_applied_keep(root, copy_folder, *record, patch ? patch_file_count(*patch) : 0);
    }
    const std::uint64_t count = TRY(list_changed_files(copy_folder, *record)).size();
    if (count > 0) {
        const std::string patch = TRY(diff_copy(copy_folder, *record, "--binary"));
        if (auto written = files::write_file_plain(patch_file, patch); !written)
            return fail("could not save the changes: " + written.error().long_form());
        auto applied = jobs::git_stdout(record->project, {"-c", "core.longpaths=true", "-c", "core.safecrlf=false",
                                                          "apply", "--binary", "--whitespace=nowarn",
                                                          files::path_text(patch_file)});
        if (!applied) return fail(std::string(k_copy_conflict_text) + " (" + applied.error().message() + ")");
        record->applied = true;
        // A failed mark leaves only the removal below between this keep and a second apply.
        if (auto stored = copy_file_json(*record))
            (void)files::write_file_atomically(copy_folder / k_copy_record_name, *stored);
        return finish_applied_keep(root, copy_folder, *record, count);
    }
    TRY(remove_copy(root, record->project, copy_folder, copy_worktree_folder(copy_folder, *record)));
    return count;
}

Result<void> bridge_copy_discard(const std::string& chat, bool force, const BridgeWaits& waits) {
    if (!force && bridge_session_running(chat)) return fail(std::string(k_discard_while_running_text));
    close_bridge_session(chat, waits);
    const fs::path root = TRY(bridge_copies_root());
    if (!is_copy_chat_id(chat)) return fail(std::string(k_unknown_chat_text));
    const fs::path copy_folder = root / chat;
    if (auto record = load_copy_file(copy_folder)) {
        std::lock_guard lock(project_copy_lock(record->project));
        return remove_copy(root, record->project, copy_folder, copy_worktree_folder(copy_folder, *record));
    }
    if (!copy_entry_exists(copy_folder)) return {};
    std::error_code ec;
    fs::remove_all(copy_folder, ec);
    if (ec) return fail("could not remove copy folder: " + ec.message());
    return {};
}

}  // namespace brind::bridge
