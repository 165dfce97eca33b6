// The copies root, the copy record, the per-project lock and the start of a copy.

#include "bridge/copies/copies.hpp"

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

bool is_copy_commit_id(std::string_view id) {
    if (id.size() != 40 && id.size() != 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A prefix git printed: relative, and never climbing out of the worktree.
bool is_safe_copy_prefix(std::string_view prefix) {
    if (prefix.starts_with('/') || prefix.starts_with('\\')) return false;
    for (std::string_view segment : text::split(prefix, "/"))
        if (segment == ".." || segment.find('\\') != std::string_view::npos) return false;
    return true;
}

std::optional<std::string> copy_text_field(const nlohmann::json& object, const char* key, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<void> add_copy_worktree(const fs::path& project, const std::string& head, const fs::path& copy_folder,
                               const fs::path& worktree_folder, const fs::path& work, CopyFile& record) {
    const std::string base = TRY(jobs::commit_starting_point(project, head, copy_folder));
    TRY(jobs::git_stdout(project, {"-c", "core.longpaths=true", "-c", "core.hooksPath=", "worktree", "add", "--detach",
                                   files::path_text(worktree_folder), base}));
    record.base = base;
    const std::string stored = TRY(copy_file_json(record));
    if (auto written = files::write_file_atomically(copy_folder / "copy.json", stored); !written)
        return fail("could not save the copy: " + written.error().long_form());
    jobs::copy_ignored_into(project, work, k_copy_ignored_limits);
    return {};
}

}  // namespace

Result<fs::path> bridge_copies_root() { return jobs::copies_root_dir(k_bridge_copies_folder); }

bool is_copy_chat_id(std::string_view chat) {
    if (chat.empty() || chat.size() > 128) return false;
    for (char c : chat)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::optional<CopyFile> load_copy_file(const fs::path& copy_folder) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(copy_folder, ec))) return std::nullopt;
    auto read = files::read_file(copy_folder / "copy.json");
    if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
    auto value = brind::json::parse_strict(*read);
    if (!value || !value->is_object()) return std::nullopt;
    auto project = copy_text_field(*value, "project", true), base = copy_text_field(*value, "base", true);
    auto prefix = copy_text_field(*value, "prefix", false), worktree = copy_text_field(*value, "worktree", false);
    // An empty project would aim a keep's patch at the program's own current folder.
    if (!project || project->empty() || !base || !prefix || !worktree) return std::nullopt;
    const std::string chat = copy_folder.filename().string();
    if (!worktree->empty() && *worktree != "copy" && *worktree != "copy-" + chat) return std::nullopt;
    if (!is_safe_copy_prefix(*prefix) || !is_copy_commit_id(*base)) return std::nullopt;
    CopyFile record{*project, *base, *prefix, *worktree};
    const auto applied = value->find("applied");
    record.applied = applied != value->end() && applied->is_boolean() && applied->get<bool>();
    return record;
}

Result<std::string> copy_file_json(const CopyFile& record) {
    const std::string project = record.project.string();
    if (!text::is_valid_utf8(project)) return fail("path contains invalid UTF-8 characters");
    nlohmann::ordered_json stored{
        {"project", project}, {"base", record.base}, {"prefix", record.prefix}, {"worktree", record.worktree}};
    if (record.applied) stored["applied"] = true;
    return stored.dump();
}

fs::path copy_worktree_folder(const fs::path& copy_folder, const CopyFile& record) {
    return copy_folder / (record.worktree.empty() ? std::string("copy") : record.worktree);
}

fs::path copy_work_folder(const fs::path& copy_folder, const CopyFile& record) {
    fs::path folder = copy_worktree_folder(copy_folder, record);
    if (!record.prefix.empty()) folder /= record.prefix;
    return folder;
}

std::mutex& project_copy_lock(const fs::path& project) {
    // Immortal: a blocking job abandoned at exit may still hold or take a lock.
    static auto* registry_mutex = new std::mutex;
    static auto* registry = new std::map<fs::path, std::unique_ptr<std::mutex>>;
    std::error_code ec;
    fs::path key = fs::canonical(project, ec);
    if (ec) key = project;
    std::lock_guard lock(*registry_mutex);
    auto& entry = (*registry)[key];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

bool bridge_copy_possible(const fs::path& folder) {
    return jobs::git_stdout(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
}

Result<CopyInfo> bridge_copy_start(const fs::path& folder, std::string_view chat) {
    const fs::path root = TRY(bridge_copies_root());
    if (!is_copy_chat_id(chat)) return fail(std::string(k_unknown_chat_text));
    std::lock_guard lock(project_copy_lock(folder));
    const fs::path copy_folder = root / std::string(chat);
    if (load_copy_file(copy_folder)) return copy_status_for(root, chat);

    auto inside = jobs::git_stdout(folder, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) return fail(std::string(k_copy_needs_git_text) + " (" + inside.error().message() + ")");
    if (*inside != "true") return fail(std::string(k_copy_needs_git_text));
    auto head = jobs::git_stdout(folder, {"rev-parse", "HEAD"});
    if (!head) return fail(std::string(k_copy_needs_commit_text));
    std::string prefix = jobs::git_stdout(folder, {"rev-parse", "--show-prefix"}).value_or("");
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

    const std::string worktree = "copy-" + std::string(chat);
    CopyFile record{folder, "", prefix, worktree};
    // copy.json could not hold the project: refuse before anything is made.
    TRY(copy_file_json(record));
    std::error_code ec;
    fs::create_directories(copy_folder, ec);
    if (ec) return fail("could not make the copy's folder: " + ec.message());
    const fs::path worktree_folder = copy_folder / worktree;
    const fs::path work = copy_work_folder(copy_folder, record);
    if (auto made = add_copy_worktree(folder, *head, copy_folder, worktree_folder, work, record); !made) {
        (void)remove_copy(root, folder, copy_folder, worktree_folder);
        return fail("could not copy the project: " + made.error().message());
    }
    return CopyInfo{files::path_text(work), 0};
}

}  // namespace brind::bridge
