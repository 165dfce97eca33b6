#include "tools/files/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tools/files/file_access.hpp"
#include "tools/files/file_edit.hpp"
#include "tools/files/file_read.hpp"
#include "tools/files/file_search.hpp"
#include "tools/files/path_operations.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The lines of the file a write is about to replace (a last line without its line end counts),
// so that the write's card can say what it replaced; nothing when it cannot be read.
std::optional<std::size_t> lines_of_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t lines = 0;
    char last = '\n';
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        last = buf[n - 1];
    }
    ::close(fd);
    return last == '\n' ? lines : lines + 1;
}

// The folder to list: `path` when it is a non-blank string, else the root itself.
Result<fs::path> listed_folder(const ToolContext& ctx, const json& args) {
    std::optional<std::string> given = json_arg_opt_str(args, "path");
    if (given && !text::trim(*given).empty()) return resolve_tool_path(ctx, *given);
    std::error_code ec;
    fs::path root = fs::canonical(ctx.workspace_root, ec);
    if (ec) return fail(os_error("list " + path_text(ctx.workspace_root), ec.value()));
    return root;
}

bool is_folder_entry(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st;
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

using FileArm = ToolResult (*)(const ToolContext&, const json&);

const std::map<std::string, FileArm, std::less<>>& file_arms() {
    static const std::map<std::string, FileArm, std::less<>> arms = {
        {"glob", tool_glob_files},         {"grep", tool_grep_files},       {"read_file", tool_read_file},
        {"write_file", tool_write_file},   {"edit_file", tool_edit_file},   {"list_dir", tool_list_dir},
        {"make_dir", tool_make_dir},       {"delete_path", tool_delete_path}, {"move_path", tool_move_path},
        {"copy_path", tool_copy_path},
    };
    return arms;
}

}  // namespace

ToolResult file_tool(const ToolContext& ctx, std::string_view name, const json& args) {
    auto it = file_arms().find(name);
    if (it == file_arms().end()) return fail("unknown file tool " + std::string(name));
    return it->second(ctx, args);
}

ToolResult tool_write_file(const ToolContext& ctx, const json& args) {
    fs::path path = TRY(resolve_path_arg(ctx, args, "path"));
    std::optional<std::string> undo = TRY(checkpoint_before(ctx, path));
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    std::string content = TRY(json_arg_str(args, "content"));
    const bool created = !path_exists(path);
    const std::optional<std::size_t> replaced = created ? std::nullopt : lines_of_file(path);
    TRY_CTX(files::write_file_atomically(path, content), "write " + path_text(path));
    checkpoint_written(ctx, path);
    json out{{"ok", true}, {"path", path_text(path)}, {"written", content.size()}, {"created", created}};
    if (replaced) out["replacedLines"] = *replaced;
    if (undo) out["undo"] = std::move(*undo);
    return out;
}

ToolResult tool_list_dir(const ToolContext& ctx, const json& args) {
    fs::path folder = TRY(listed_folder(ctx, args));
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail(os_error("list " + path_text(folder), errno));
    json entries = json::array();
    std::size_t seen = 0;
    while (seen < k_list_dir_max_entries) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++seen;
        entries.push_back(
            {{"name", text::lossy_utf8(name)}, {"type", is_folder_entry(::dirfd(dir), *entry) ? "dir" : "file"}});
    }
    ::closedir(dir);
    return json{{"ok", true}, {"entries", std::move(entries)}};
}

ToolResult tool_make_dir(const ToolContext& ctx, const json& args) {
    fs::path path = TRY(resolve_path_arg(ctx, args, "path"));
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return fail(os_error("create " + path_text(path), ec.value()));
    return json{{"ok", true}, {"path", path_text(path)}, {"created", true}};
}

}  // namespace brind::tools
