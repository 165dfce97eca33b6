#include "commands/folders.hpp"

#include "commands/commands_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/project_names.hpp"
#include "commands/templates.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brind::commands {
namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

namespace {

// Folders the tree never shows: version control, build output, environments, dependencies.
constexpr std::array<std::string_view, 8> k_skipped_names = {
    ".git", "dist", "venv", "build", ".venv", "target", "__pycache__", "node_modules",
};

bool is_skipped_name(std::string_view name) {
    return std::find(k_skipped_names.begin(), k_skipped_names.end(), name) != k_skipped_names.end();
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The ordering of listings: ASCII letters lower-cased, then byte by byte.
std::string sort_key(std::string_view name) { return text::ascii_lower(name); }

std::optional<fs::path> real_path(const fs::path& path, int* err = nullptr) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        if (err) *err = errno;
        return std::nullopt;
    }
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Whether `inner` is `outer` or lies below it, compared by whole components.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The components of a path without the empty names that trailing separators leave.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The workspace tree.

class TreeBuilder {
public:
    explicit TreeBuilder(fs::path canonical_root) : canonical_root_(std::move(canonical_root)) {}

    // A folder's node, or nothing when it is too deep or the budget is spent. `dir_fd` and
    // `name` locate the folder; `full` is its path for resolving links; `descend` is false
    // for a link that leaves the tree, which is shown without children.
    std::optional<Value> folder(int dir_fd, const char* name, const fs::path& full,
                                std::string display_name, const std::string& rel, int depth,
                                bool descend) {
        if (depth > k_tree_max_depth || budget_ == 0) return std::nullopt;
        --budget_;
        std::vector<Child> children;
        if (descend) list(dir_fd, name, full, rel, depth, children);
        return node(std::move(display_name), rel, "dir", sorted(std::move(children)));
    }

    Value file(std::string display_name, const std::string& rel) {
        return node(std::move(display_name), rel, "file", nullptr);
    }

    std::size_t& budget() { return budget_; }

private:
    struct Child {
        bool is_dir;
        std::string key;
        Value node;
    };

    static Value node(std::string name, const std::string& rel, const char* kind, Value children) {
        Value v = Value::object();
        v["name"] = std::move(name);
        v["path"] = rel;
        v["kind"] = kind;
        v["children"] = std::move(children);
        return v;
    }

    static Value sorted(std::vector<Child> children) {
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return a.key < b.key;
        });
        Value out = Value::array();
        for (auto& c : children) out.push_back(std::move(c.node));
        return out;
    }

    enum class Kind { dir, linked_dir, file };

    static Kind classify(int dir_fd, const dirent* e) {
        unsigned char type = e->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::file;
            if (S_ISDIR(st.st_mode)) return Kind::dir;
            if (!S_ISLNK(st.st_mode)) return Kind::file;
            type = DT_LNK;
        }
        if (type == DT_DIR) return Kind::dir;
        if (type != DT_LNK) return Kind::file;
        if (::fstatat(dir_fd, e->d_name, &st, 0) != 0) return Kind::file;
        return S_ISDIR(st.st_mode) ? Kind::linked_dir : Kind::file;
    }

    // A linked folder is followed only when it stays inside the tree and does not lead back
    // to a folder that is being listed (which would repeat the tree until the bounds stop it).
    bool may_follow_link(const fs::path& full) const {
        auto target = real_path(full);
        return target && is_within(*target, canonical_root_);
    }

    void list(int parent_fd, const char* name, const fs::path& full, const std::string& rel,
              int depth, std::vector<Child>& children) {
        int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat self {};
        if (::fstat(fd, &self) != 0) {
            ::close(fd);
            return;
        }
        const std::pair<dev_t, ino_t> id{self.st_dev, self.st_ino};
        if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) {
            ::close(fd);
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        chain_.push_back(id);
        std::size_t looked_at = 0;
        while (looked_at < k_tree_entries_per_folder) {
            const dirent* e = ::readdir(dir);
            if (!e) break;
            if (is_dot_or_dotdot(e->d_name)) continue;
            ++looked_at;
            if (budget_ == 0) break;
            std::string_view raw(e->d_name);
            if (is_skipped_name(raw)) continue;
            std::string display = text::lossy_utf8(raw);
            std::string child_rel = rel.empty() ? display : rel + "/" + display;
            std::replace(child_rel.begin(), child_rel.end(), '\\', '/');
            const Kind kind = classify(fd, e);
            if (kind == Kind::file) {
                --budget_;
                children.push_back({false, sort_key(display), file(display, child_rel)});
                continue;
            }
            const fs::path child_full = full / raw;
            const bool descend = kind == Kind::dir || may_follow_link(child_full);
            auto sub = folder(fd, e->d_name, child_full, display, child_rel, depth + 1, descend);
            if (sub) children.push_back({true, sort_key(display), std::move(*sub)});
        }
        chain_.pop_back();
        ::closedir(dir);
    }

    fs::path canonical_root_;
    std::size_t budget_ = k_tree_node_budget;
    std::vector<std::pair<dev_t, ino_t>> chain_;  // the folders being listed, outermost first
};

// The name of the tree's root: its last ordinary component, else the root text itself.
std::string root_name(const std::string& root_text) {
    std::string_view t = root_text;
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    const auto slash = t.rfind('/');
    std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last == "/") return root_text;
    return std::string(last);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<void> make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

bool same_path_components(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

Result<Value> browse_dirs(const std::optional<std::string>& path, const fs::path& workspace) {
    const std::string_view given = path ? text::trim(*path) : std::string_view{};
    const fs::path folder = given.empty() ? workspace : fs::path(std::string(given));

    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int err = errno;
        // Only the workspace folder is made on first use; a missing folder the page names
        // (a typo, a removed drive) is reported, never created.
        if (!same_path_components(folder, workspace)) return fail(os_error_text(err));
        TRY(make_folders(folder));
    }

    int err = 0;
    auto canonical = real_path(folder, &err);
    if (!canonical) return fail(os_error_text(err));
    const std::string shown = state::path_display_text(*canonical);

    DIR* dir = ::opendir(canonical->c_str());
    if (!dir) return fail("cannot read " + shown + ": " + os_error_text(errno));

    struct Entry {
        std::string key;
        std::string name;
        std::string path;
    };
    std::vector<Entry> kept;
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat est {};
            is_dir = ::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
        }
        if (!is_dir) continue;
        std::string name = text::lossy_utf8(e->d_name);
        kept.push_back({sort_key(name), name, state::path_display_text(*canonical / e->d_name)});
    }
    ::closedir(dir);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });

    Value entries = Value::array();
    for (auto& e : kept) {
        Value row = Value::object();
        row["name"] = std::move(e.name);
        row["path"] = std::move(e.path);
        entries.push_back(std::move(row));
    }
    Value out = Value::object();
    out["path"] = shown;
    if (*canonical == canonical->root_path())
        out["parent"] = nullptr;
    else
        out["parent"] = state::path_display_text(canonical->parent_path());
    out["entries"] = std::move(entries);
    out["drives"] = Value::array();  // Linux has no drive roots
    return out;
}

Result<Value> workspace_tree(const std::optional<std::string>& folder,
                             const std::optional<fs::path>& open_project) {
    const std::string_view given = folder ? text::trim(*folder) : std::string_view{};
    fs::path root;
    struct stat st {};
    if (!given.empty()) {
        root = fs::path(std::string(given));
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("folder does not exist");
    } else {
        if (!open_project) return fail("no project open");
        root = *open_project;
        if (::stat(root.c_str(), &st) != 0) return fail("project folder does not exist");
    }

    const std::string root_text = text::lossy_utf8(root.native());
    TreeBuilder builder(real_path(root).value_or(root));
    if (S_ISREG(st.st_mode)) {
        --builder.budget();
        return builder.file(root_name(root_text), "");
    }
    auto node = builder.folder(AT_FDCWD, root.c_str(), root, root_name(root_text), "", 0, true);
    return std::move(*node);  // the root always fits: depth 0, full budget
}

Result<std::string> create_folder(std::string_view parent, std::string_view name) {
    const std::string_view trimmed_name = text::trim(name);
    if (auto refused = validate_folder_name(trimmed_name)) return fail(std::move(*refused));
    const fs::path parent_path(std::string(text::trim(parent)));
    struct stat st {};
    if (::stat(parent_path.c_str(), &st) != 0) return fail("folder does not exist");
    const fs::path target = parent_path / std::string(trimmed_name);
    TRY(make_folders(target));
    return state::path_display_text(target);
}

std::optional<std::string> folder_path(std::string_view input) {
    std::string_view t = text::trim(input);
    auto is_quote = [](char c) { return c == '"' || c == '\''; };
    while (!t.empty() && is_quote(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_quote(t.back())) t.remove_suffix(1);
    t = text::trim(t);
    if (t.empty()) return std::nullopt;
    const fs::path p{std::string(t)};
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    auto canonical = real_path(p);
    if (!canonical) return std::nullopt;
    return state::path_display_text(*canonical);
}

namespace {

struct TemplateIdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &TemplateIdArgs::id)};
};
struct CreateProjectArgs {
    std::string parent;
    std::string name;
    std::optional<bool> open_existing;
    static constexpr auto fields = std::tuple{field("parent", &CreateProjectArgs::parent),
                                              field("name", &CreateProjectArgs::name),
                                              field("openExisting", &CreateProjectArgs::open_existing)};
};
struct BrowseDirsArgs {
    std::optional<std::string> path;
    static constexpr auto fields = std::tuple{field("path", &BrowseDirsArgs::path)};
};
struct WorkspaceTreeArgs {
    std::optional<std::string> folder;
    static constexpr auto fields = std::tuple{field("folder", &WorkspaceTreeArgs::folder)};
};
struct CreateFolderArgs {
    std::string parent;
    std::string name;
    static constexpr auto fields = std::tuple{field("parent", &CreateFolderArgs::parent),
                                              field("name", &CreateFolderArgs::name)};
};
struct FolderPathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &FolderPathArgs::path)};
};

}  // namespace

void register_folder_handlers(Dispatcher& d) {
    auto r = d.registrar(k_module);
    r.add<NoArgs>("template_list", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        return template_list_json();
    });
    r.add<TemplateIdArgs>("create_project_from_template", [](const CommandContext& ctx, const TemplateIdArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return Value(TRY(create_project_from_template(*s.state, s.data_dir, a.id)));
    });
    r.add<CreateProjectArgs>("create_project", [](const CommandContext& ctx, const CreateProjectArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return Value(TRY(create_project_folder(*s.state, s.data_dir, a.parent, a.name,
                                               a.open_existing.value_or(false))));
    });
    r.add<BrowseDirsArgs>("browse_dirs", [](const CommandContext& ctx, const BrowseDirsArgs& a) -> Result<Value> {
        const auto snapshot = TRY(app_state(ctx))->settings->snapshot();
        return browse_dirs(a.path, state::workspace_dir(snapshot.workspace_dir));
    });
    r.add<WorkspaceTreeArgs>("workspace_tree", [](const CommandContext& ctx, const WorkspaceTreeArgs& a) -> Result<Value> {
        return workspace_tree(a.folder, TRY(app_state(ctx))->project->path());
    });
    r.add<CreateFolderArgs>("create_folder", [](const CommandContext&, const CreateFolderArgs& a) -> Result<Value> {
        return Value(TRY(create_folder(a.parent, a.name)));
    });
    r.add<FolderPathArgs>("folder_path", [](const CommandContext&, const FolderPathArgs& a) -> Result<Value> {
        auto found = folder_path(a.path);
        return found ? Value(std::move(*found)) : Value(nullptr);
    });
}

}  // namespace brind::commands
