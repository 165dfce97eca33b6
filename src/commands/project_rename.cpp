#include "commands/project_rename.hpp"

#include "commands/project_names.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

std::string already_there(std::string_view name) { return "A folder named " + curly_quoted(name) + " is already there."; }

// Renames without ever replacing what is at `to`; 0 or the error number. File systems
// that cannot refuse a replacement themselves get a check just before a plain rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether two paths name the same file-system object (a case-insensitive file system sees
// "demo" and "Demo" as one folder).
bool same_object(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A change of letter case only, on a file system that sees both names as one folder: two
// renames through a free temporary name beside it; the first is undone when the second fails.
int rename_through_temporary(const fs::path& from, const fs::path& to) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".rename-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(counter.fetch_add(1)));
        int err = rename_no_replace(from, tmp);
        if (err == EEXIST) continue;
        if (err) return err;
        err = rename_no_replace(tmp, to);
        if (err) (void)rename_no_replace(tmp, from);
        return err;
    }
    return EEXIST;
}

// The folder text without trailing separators (a root keeps its one "/").
std::string without_trailing_separators(std::string s) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
}

void print_error_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

Error folder_rename_error(int errnum, std::string_view new_name) {
    std::string message;
    switch (errnum) {
        case EACCES:
        case EPERM:
            message =
                "You do not have permission to rename this folder. Check the permissions of the folder that "
                "holds it and try again.";
            break;
        case EBUSY:
            message = "The folder could not be renamed because the system is using it, for example as a mount point.";
            break;
        case EXDEV: message = "The folder could not be renamed because the new name is on another file system."; break;
        case EEXIST:
        case ENOTEMPTY: message = already_there(new_name); break;
        case ENOENT: message = "that folder is gone"; break;
        case EROFS: message = "The folder could not be renamed because it is on a read-only file system."; break;
        case EIO: message = "The folder could not be renamed because the disk reported an input/output error."; break;
        case ENOSPC:
        case EDQUOT: message = "The folder could not be renamed because the disk is full."; break;
        case ENAMETOOLONG: message = "That name is too long for this file system."; break;
        default: return Error("Could not rename the folder: " + os_error_text(errnum));
    }
    return Error(std::move(message), Error(os_error_text(errnum)));
}

Result<std::string> canonical_path_text(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return state::path_display_text(canonical);
}

Result<std::vector<ProjectEntry>> rename_project(state::AppState& state, const fs::path& data_dir,
                                                 std::string_view path, std::string_view name) {
    const std::string key(text::trim(path));
    const std::string new_name(text::take_chars(text::trim(name), k_display_name_limit));
    const std::string folder_name = folder_name_of(key).value_or("");
    TRY(state.settings->update(data_dir, [&](state::Settings& s) {
        if (new_name.empty() || new_name == folder_name)
            s.project_names.erase(key);
        else
            s.project_names.insert_or_assign(key, new_name);
    }));
    return build_project_list(state);
}

Result<std::string> rename_project_folder(state::AppState& state, const fs::path& data_dir,
                                          std::string_view path, std::string_view name) {
    const std::string old_text(text::trim(path));
    const std::string new_name(text::trim(name));
    if (auto problem = validate_folder_name(new_name)) return fail(*problem);
    std::error_code ec;
    if (old_text.empty() || !fs::is_directory(fs::path(old_text), ec)) return fail("that folder is gone");
    const fs::path old_path(without_trailing_separators(old_text));
    if (old_path.has_root_path() && old_path.relative_path().empty())
        return fail("the root folder cannot be renamed here");
    const fs::path new_path = old_path.parent_path() / new_name;

    const bool same = text::unicode_lower(new_path.native()) == text::unicode_lower(old_path.native());
    const bool taken = fs::exists(fs::symlink_status(new_path, ec));
    if (taken && !same) return fail(already_there(new_name));

    int err = 0;
    if (!taken) {
        err = rename_no_replace(old_path, new_path);
    } else if (new_path.native() != old_path.native()) {
        // Only the letter case changes and the new name is already there: either the file
        // system sees one folder under both names, or a distinct folder holds the name.
        if (!same_object(old_path, new_path)) return fail(already_there(new_name));
        err = rename_through_temporary(old_path, new_path);
    }
    if (err) return fail(folder_rename_error(err, new_name));

    const std::string new_text = state::path_display_text(new_path);
    if (auto moved = move_project_chats(data_dir, old_text, new_text); !moved)
        print_error_line("chats did not follow the renamed folder: " + moved.error().message());

    TRY(state.settings->update(data_dir, [&](state::Settings& s) {
        for (auto* list : {&s.recent_projects, &s.pinned_projects})
            for (auto& entry : *list)
                if (entry == old_text) entry = new_text;
        if (auto node = s.project_names.extract(old_text); node && node.mapped() != new_name)
            s.project_names.insert_or_assign(new_text, std::move(node.mapped()));
        if (s.last_project == old_text) s.last_project = new_text;
    }));

    if (auto open = state.project->path(); open && state::path_display_text(*open) == old_text)
        state.project->set(new_path);
    return new_text;
}

Result<std::string> relocate_project(state::AppState& state, const fs::path& data_dir, std::string_view from_arg,
                                     std::string_view to_arg) {
    const std::string from(text::trim(from_arg));
    const std::string to(text::trim(to_arg));
    std::error_code ec;
    if (to.empty() || !fs::is_directory(fs::path(to), ec)) return fail("that folder does not exist");
    const std::string target = TRY(canonical_path_text(fs::path(to)));
    if (target == from) return target;

    TRY(move_project_chats(data_dir, from, target));

    TRY(state.settings->update(data_dir, [&](state::Settings& s) {
        for (auto* list : {&s.recent_projects, &s.pinned_projects}) {
            if (std::find(list->begin(), list->end(), target) != list->end()) {
                std::erase(*list, from);
            } else {
                for (auto& entry : *list)
                    if (entry == from) entry = target;
            }
        }
        if (auto node = s.project_names.extract(from); node && !s.project_names.contains(target))
            s.project_names.insert_or_assign(target, std::move(node.mapped()));
        if (s.last_project == from) s.last_project = target;
    }));

    if (auto open = state.project->path(); open && state::path_display_text(*open) == from)
        state.project->set(fs::path(target));
    return target;
}

Result<std::size_t> move_project_chats(const fs::path& data_dir, std::string_view old_folder,
                                       std::string_view new_folder) {
    const fs::path dir = TRY(threads::threads_dir(data_dir));
    const std::string old_key = threads::project_thread_key(old_folder);
    const std::string new_key = threads::project_thread_key(new_folder);
    if (old_key == new_key) return std::size_t{0};

    // The flags lock is held across the file moves too, so the check that a moved chat's
    // flags key is free and the re-keying of its flags see one and the same map.
    std::lock_guard lock(threads::thread_flags_lock());
    threads::FlagsMap flags = TRY(threads::load_thread_flags_for_change(dir));

    // Only the old key's own chats: a longer key that begins with the same prefix (a folder
    // "_b" inside the project) belongs to another project.
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::lossy_utf8(it->path().filename().native());
        if (auto chat = threads::split_chat_file_name(name); chat && chat->key == old_key)
            ids.push_back(std::move(chat->id));
    }
    if (ec) return fail(os_error_text(ec.value()));

    std::vector<std::string> moved;
    std::optional<Error> rename_failure;
    for (const auto& id : ids) {
        const fs::path source = dir / threads::thread_file_name(old_key, id);
        const fs::path target = dir / threads::thread_file_name(new_key, id);
        // A chat of the same id under the new key, or flags already kept for one, would be
        // overwritten: this chat stays under the old key with its flags.
        if (fs::exists(fs::symlink_status(target, ec)) || flags.contains(threads::thread_flags_key(new_key, id)))
            continue;
        const int err = rename_no_replace(source, target);
        if (err == EEXIST) continue;
        if (err) {
            rename_failure = Error(os_error_text(err));
            break;
        }
        moved.push_back(id);
    }

    bool changed = false;
    for (const auto& id : moved) {
        auto node = flags.extract(threads::thread_flags_key(old_key, id));
        if (!node) continue;
        node.key() = threads::thread_flags_key(new_key, id);
        flags.insert(std::move(node));
        changed = true;
    }
    // Flags of the chats moved so far follow them even when a later rename failed.
    if (changed) {
        auto saved = threads::save_thread_flags(dir, flags);
        if (!saved && !rename_failure) return fail(std::move(saved).error());
    }
    if (rename_failure) return fail(std::move(*rename_failure));
    return moved.size();
}

}  // namespace brind::commands
