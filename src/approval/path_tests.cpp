#include "approval/path_tests.hpp"

#include <cstdlib>

#include "approval/chat_guard.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::approval {

namespace fs = std::filesystem;

namespace {

// Outside both the project and the attachments folder. A relative path names a place in the
// project, so it is resolved there before the attachments folder is asked: read against the
// attachments folder, a link in the project leading out would count as one of its pictures.
bool outside_project_and_attachments(const fs::path& root, std::string_view path,
                                     const std::optional<fs::path>& data_dir) {
    if (!path_escapes_root(root, path)) return false;
    if (!data_dir || data_dir->empty()) return true;
    auto resolved = state::resolve_in_workspace(root, path, true);
    return resolved && path_escapes_root(*data_dir / "attachments", resolved->native());
}

// The part of a glob pattern that names a folder outside, or nothing when the pattern is
// relative to the project: only patterns that start at "/", "~" or ".." can leave it, and
// only their text before the first wildcard is a path.
std::optional<std::string_view> glob_base(std::string_view pattern) {
    if (!pattern.starts_with('/') && !pattern.starts_with('~') && !pattern.starts_with(".."))
        return std::nullopt;
    return pattern.substr(0, std::min(pattern.find_first_of("[{?*"), pattern.size()));
}

struct PathRow {
    std::array<std::string_view, 4> tools;
    std::array<std::string_view, 2> keys;
    PathKind kind;
};

constexpr std::array<PathRow, 4> k_path_rows = {{
    {{"read_file", "list_dir", "grep", "check_project"}, {"path", {}}, PathKind::read},
    {{"write_file", "edit_file", "make_dir", "delete_path"}, {"path", {}}, PathKind::write},
    {{"move_path", "copy_path", {}, {}}, {"from", "to"}, PathKind::write},
    {{"use_skill", {}, {}, {}}, {"save", {}}, PathKind::write},
}};

// Two paths naming the same place, compared as bytes, one component at a time.
bool same_components(const fs::path& a, const fs::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ia, a);
        skip_empty(ib, b);
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (ia->native() != ib->native()) return false;
        ++ia;
        ++ib;
    }
}

}  // namespace

std::string_view json_str_arg(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return text::trim(it->get_ref<const std::string&>());
}

std::string json_str_arg_owned(const nlohmann::json& args, std::string_view key) {
    return std::string(json_str_arg(args, key));
}

bool path_escapes_root(const fs::path& root, std::string_view path) {
    if (text::trim(path).empty()) return false;
    // A path that cannot be resolved at all is not reported as outside; with a root that
    // cannot be resolved, every other path is.
    if (!state::resolve_in_workspace(root, path, true)) return false;
    return !state::resolve_in_workspace(root, path, false);
}

std::optional<OutsidePath> outside_path_of_tool(std::string_view tool, const nlohmann::json& args,
                                                const fs::path& root) {
    if (tool == "glob") {
        const auto base = glob_base(json_str_arg(args, "pattern"));
        if (base && path_escapes_root(root, *base))
            return OutsidePath{json_str_arg_owned(args, "pattern"), PathKind::read};
        return std::nullopt;
    }
    for (const auto& row : k_path_rows) {
        if (std::find(row.tools.begin(), row.tools.end(), tool) == row.tools.end()) continue;
        for (std::string_view key : row.keys) {
            if (key.empty()) continue;
            const std::string_view path = json_str_arg(args, key);
            if (path_escapes_root(root, path)) return OutsidePath{std::string(path), row.kind};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> outside_media_path(const nlohmann::json& args, const fs::path& root,
                                              const std::optional<fs::path>& data_dir) {
    if (args.is_object()) {
        if (auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
            for (const auto& item : *paths) {
                if (!item.is_string()) continue;
                const std::string_view path = text::trim(item.get_ref<const std::string&>());
                if (outside_project_and_attachments(root, path, data_dir)) return std::string(path);
            }
        }
    }
    const std::string_view path = json_str_arg(args, "path");
    if (outside_project_and_attachments(root, path, data_dir)) return std::string(path);
    return std::nullopt;
}

bool names_keys_and_secrets(const fs::path& root, std::string_view path) {
    if (path.empty() || !path_escapes_root(root, path)) return false;
    ChatGuard guard;  // the secret classes need no place of this user
    if (const char* home = std::getenv("HOME")) guard.home = home;
    const std::string written = path.starts_with('~') ? std::string(path)
                                : fs::path(std::string(path)).is_absolute() ? std::string(path)
                                                                             : (root / std::string(path)).string();
    if (classify_chat_path(written, guard) == k_keys_and_secrets) return true;
    auto resolved = state::resolve_in_workspace(root, path, true);
    return resolved && classify_chat_path(resolved->native(), guard) == k_keys_and_secrets;
}

std::optional<std::string> secret_media_path(const nlohmann::json& args, const fs::path& root) {
    if (args.is_object())
        if (auto paths = args.find("paths"); paths != args.end() && paths->is_array())
            for (const auto& item : *paths) {
                if (!item.is_string()) continue;
                const std::string_view path = text::trim(item.get_ref<const std::string&>());
                if (names_keys_and_secrets(root, path)) return std::string(path);
            }
    const std::string_view path = json_str_arg(args, "path");
    if (names_keys_and_secrets(root, path)) return std::string(path);
    return std::nullopt;
}

std::optional<std::string> outside_source_picture(const nlohmann::json& args, const fs::path& root,
                                                  const std::optional<fs::path>& data_dir) {
    const std::string_view image = json_str_arg(args, "image");
    if (!image.empty() && outside_project_and_attachments(root, image, data_dir)) return std::string(image);
    return std::nullopt;
}

bool is_project_root(const fs::path& root, std::string_view path) {
    auto resolved = state::resolve_in_workspace(root, path, true);
    if (!resolved) return false;
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    return same_components(*resolved, real_root);
}

CheckCommands check_project_commands(const nlohmann::json& args, const fs::path& root,
                                     const ProjectCheckLister& lister) {
    CheckCommands out;
    const std::string_view path = json_str_arg(args, "path");
    out.folder = root;
    if (!path.empty()) {
        out.outside = path_escapes_root(root, path);
        if (auto folder = state::resolve_in_workspace(root, path, true)) out.folder = std::move(*folder);
    }
    // Set-up hands in the project-check detection; without it the gate cannot know what would
    // run and asks.
    std::optional<std::vector<std::string>> commands = lister ? lister(out.folder) : std::nullopt;
    if (!commands) {
        out.unknown = true;
        return out;
    }
    out.commands = std::move(*commands);
    return out;
}

bool connector_tool_is_read_only(std::string_view tool, const ReadOnlyToolTest& test) {
    // Set-up hands in the running connectors' read-only flags; without them no connector tool
    // counts as read-only.
    return test ? test(tool) : false;
}

std::vector<std::string> command_path_candidates(std::span<const std::string> words) {
    std::vector<std::string> out;
    auto add = [&](std::string_view candidate) {
        std::string s(candidate);
        for (char& c : s)
            if (c == '/') c = '\\';
        s = text::unicode_lower(s);
        std::string_view v = s;
        while (v.starts_with(".\\")) v.remove_prefix(2);
        while (v.ends_with('\\')) v.remove_suffix(1);
        if (!v.empty()) out.emplace_back(v);
    };
    for (const auto& word : words) {
        add(word);
        if (word.starts_with('-')) {
            if (const auto colon = word.find(':', 1); colon != std::string::npos) add(std::string_view(word).substr(colon + 1));
        }
    }
    return out;
}

}  // namespace brind::approval
