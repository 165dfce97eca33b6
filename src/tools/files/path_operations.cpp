// move_path, copy_path and delete_path: each records in the run checkpoint what it is about to
// change before changing it, so a stopped or undone run can put the tree back.

#include "tools/files/path_operations.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/files/tree_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace brind::tools {

namespace {

namespace fs = std::filesystem;
using state::path_display_text;

Result<fs::path> resolved_arg(const ToolContext& ctx, const nlohmann::json& args, std::string_view key) {
    const std::string text = TRY(json_arg_str(args, key));
    return state::resolve_in_workspace(ctx.workspace_root, text, ctx.unrestricted_paths);
}

// The entry a path argument names, its last component not followed: a link there is the entry
// itself, even when its target is missing (the resolved path then names the target).
fs::path named_entry(const ToolContext& ctx, const nlohmann::json& args, std::string_view key) {
    const std::string expanded = state::expand_home_prefix(text::trim(json_arg_opt_str(args, key).value_or("")));
    const fs::path named = expanded.starts_with('/') ? fs::path(expanded) : fs::path(ctx.workspace_root) / expanded;
    return named.lexically_normal();
}

// The run's checkpoints folder; the program's one folder when the context names none.
fs::path checkpoints_of(const ToolContext& ctx) {
    return ctx.checkpoint_dir.empty() ? threads::checkpoints_dir() : fs::path(ctx.checkpoint_dir);
}

bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool exists_itself(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

bool is_folder_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

Result<void> check_copy_not_nested(const fs::path& from, const fs::path& to) {
    const std::string a = path_display_text(from);
    const std::string b = path_display_text(to);
    if (a == b || b.starts_with(a + "/") || b.starts_with(a + "\\"))
        return fail("the destination " + b + " is inside the source " + a +
                    ", so the copy would nest into itself. Pick a destination outside it.");
    return {};
}

Result<void> create_parent(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create " + path_display_text(path.parent_path()), ec.value()));
    return {};
}

// The rename that never replaces what is at `to`, also something that appeared after the look.
// A file system without RENAME_NOREPLACE gets the look and a plain rename instead.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    if (exists_itself(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<void> move_across_file_systems(const fs::path& from, const fs::path& to) {
    TRY(copy_tree(from, to, LinkRule{.links = LinkCopy::keep}));
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec) return fail(os_error("delete " + path_display_text(from), ec.value()));
    return {};
}

// What a recursive delete is about to remove: its folders (the folder itself first, each
// before what it holds), its regular files (to copy) and the links and special files that no
// copy can bring back. Links are not followed.
struct FolderContents {
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    std::vector<std::string> not_kept;
};

Result<FolderContents> folder_contents(const fs::path& folder) {
    FolderContents out;
    out.folders.push_back(folder);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return fail(os_error("delete " + path_display_text(folder), ec.value()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error("delete " + path_display_text(folder), ec.value()));
        const auto type = it->symlink_status(ec).type();
        if (ec) return fail(os_error("delete " + path_display_text(it->path()), ec.value()));
        if (type == fs::file_type::regular)
            out.files.push_back(it->path());
        else if (type == fs::file_type::directory)
            out.folders.push_back(it->path());
        else
            out.not_kept.push_back(path_display_text(it->path()));
    }
    if (ec) return fail(os_error("delete " + path_display_text(folder), ec.value()));
    return out;
}

Result<void> refuse_protected_folder(const ToolContext& ctx, const fs::path& path) {
    if (!path.has_relative_path()) return fail("refusing to delete a filesystem root");
    const auto same = [&](const fs::path& other) {
        if (other.empty()) return false;
        std::error_code e;
        return fs::equivalent(path, other, e) && !e;
    };
    if (same(fs::path(ctx.workspace_root))) return fail("refusing to delete the workspace root");
    if (same(state::home_folder())) return fail("refusing to delete the home folder");
    return {};
}

// The earlier state of what the delete removes, and the note of what cannot come back.
Result<std::optional<std::string>> snapshot_for_delete(const ToolContext& ctx, const fs::path& path,
                                                       bool folder, bool recursive) {
    if (!folder) {
        const fs::path one[] = {path};
        return threads::checkpoint_before_change(checkpoints_of(ctx), ctx.session_id, one);
    }
    if (!recursive) return std::optional<std::string>();
    FolderContents contents = TRY(folder_contents(path));
    // Folders first, so undo makes the empty ones again too; the files then fill them.
    TRY(threads::checkpoint_before_folder_removal(checkpoints_of(ctx), ctx.session_id, contents.folders));
    auto note = TRY(threads::checkpoint_before_change(checkpoints_of(ctx), ctx.session_id, contents.files));
    if (!contents.not_kept.empty()) {
        std::string links = "Undo cannot put back " + text::join(contents.not_kept, ", ") +
                            ": links and special files are not kept.";
        note = note ? *note + " " + links : links;
    }
    return note;
}

Result<void> remove_for_delete(const fs::path& path, bool folder, bool recursive) {
    std::error_code ec;
    if (folder && recursive)
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) return fail(os_error("delete " + path_display_text(path), ec.value()));
    return {};
}

}  // namespace

ToolResult tool_move_path(const ToolContext& ctx, const nlohmann::json& args) {
    const fs::path from = TRY(resolved_arg(ctx, args, "from"));
    const fs::path to = TRY(resolved_arg(ctx, args, "to"));
    if (!exists_following(from)) return fail("source does not exist: " + path_display_text(from));
    if (exists_itself(to)) return fail("destination already exists: " + path_display_text(to));
    // A link standing at the destination is not replaced, even one whose target is missing.
    if (const fs::path entry = named_entry(ctx, args, "to"); exists_itself(entry))
        return fail("destination already exists: " + path_display_text(entry));
    TRY(check_copy_not_nested(from, to));
    TRY(create_parent(to));
    const fs::path dir = checkpoints_of(ctx);
    TRY(threads::checkpoint_record_move(dir, ctx.session_id, from, to));
    if (const int err = rename_no_replace(from, to); err != 0) {
        if (err == EEXIST) return fail("destination already exists: " + path_display_text(to));
        if (err != EXDEV)
            return fail(os_error("move " + path_display_text(from) + " to " + path_display_text(to), err));
        TRY(move_across_file_systems(from, to));
    }
    if (is_regular_following(to)) {
        threads::checkpoint_record_written(dir, ctx.session_id, from);
        threads::checkpoint_record_written(dir, ctx.session_id, to);
    }
    return nlohmann::json{{"ok", true}, {"from", path_display_text(from)}, {"to", path_display_text(to)}};
}

ToolResult tool_copy_path(const ToolContext& ctx, const nlohmann::json& args) {
    const fs::path from = TRY(resolved_arg(ctx, args, "from"));
    fs::path to = TRY(resolved_arg(ctx, args, "to"));
    if (!exists_following(from)) return fail("source does not exist: " + path_display_text(from));
    TRY(check_copy_not_nested(from, to));
    // A file copied onto a folder lands inside it under its own name.
    if (!is_folder_following(from) && is_folder_following(to) && from.has_filename()) to /= from.filename();
    const std::string context = "copy " + path_display_text(from) + " to " + path_display_text(to);
    // Confined to the project, a link inside the source that leads out of it stays a link.
    const LinkRule rule{.links = LinkCopy::follow,
                        .confined_to = ctx.unrestricted_paths ? fs::path() : fs::path(ctx.workspace_root)};
    std::vector<fs::path> targets;
    if (auto planned = copy_targets(from, to, rule, targets); !planned)
        return fail(std::move(planned).error().context(context));
    const fs::path dir = checkpoints_of(ctx);
    const auto note = TRY(threads::checkpoint_before_change(dir, ctx.session_id, targets));
    TRY_CTX(copy_tree(from, to, rule), context);
    // What the copy left in each file, so undo can tell the user's later changes from it. A
    // link is not read through.
    std::error_code ec;
    for (const auto& target : targets)
        if (!fs::is_symlink(fs::symlink_status(target, ec))) threads::checkpoint_record_written(dir, ctx.session_id, target);
    nlohmann::json result{{"ok", true}, {"from", path_display_text(from)}, {"to", path_display_text(to)}};
    if (note) result["undo"] = *note;
    return result;
}

ToolResult tool_delete_path(const ToolContext& ctx, const nlohmann::json& args) {
    const fs::path path = TRY(resolved_arg(ctx, args, "path"));
    if (!exists_following(path)) {
        const fs::path entry = named_entry(ctx, args, "path");
        return fail("path does not exist: " + path_display_text(exists_itself(entry) ? entry : path));
    }
    TRY(refuse_protected_folder(ctx, path));
    const bool folder = is_folder_following(path);
    const bool recursive = json_arg_bool(args, "recursive").value_or(false);
    const auto note = TRY(snapshot_for_delete(ctx, path, folder, recursive));
    TRY(remove_for_delete(path, folder, recursive));
    // A deleted folder is recorded as gone too, so the files written under it before count as
    // removed on purpose and not as lost.
    threads::checkpoint_record_written(checkpoints_of(ctx), ctx.session_id, path);
    nlohmann::json result{{"ok", true}, {"path", path_display_text(path)}, {"deleted", true}};
    if (note) result["undo"] = *note;
    return result;
}

}  // namespace brind::tools
