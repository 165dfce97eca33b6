#include "tools/files/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "state/paths.hpp"
#include "threads/run_checkpoint.hpp"

namespace brind::tools {

std::string path_text(const std::filesystem::path& path) { return state::path_display_text(path); }

Result<std::filesystem::path> resolve_tool_path(const ToolContext& ctx, std::string_view text) {
    return state::resolve_in_workspace(ctx.workspace_root, text, ctx.unrestricted_paths);
}

Result<std::filesystem::path> resolve_path_arg(const ToolContext& ctx, const nlohmann::json& args,
                                               std::string_view key) {
    std::string text = TRY(json_arg_str(args, key));
    return resolve_tool_path(ctx, text);
}

Result<process::UniqueFd> open_regular_file(const std::filesystem::path& path) {
    auto file = files::open_regular_file(path);
    if (file) return std::move(file->fd);
    if (file.error().directory) return fail(os_error("read " + path_text(path), EISDIR));
    if (file.error().not_regular)
        return fail(Error("open " + path_text(path), Error("not a regular file (a pipe, socket or device)")));
    return fail(os_error("open " + path_text(path), file.error().error));
}

Result<void> read_up_to(int fd, std::string& out, std::size_t max_bytes) {
    if (out.size() >= max_bytes) return {};
    if (auto read = files::read_to_end(fd, out, max_bytes - out.size()); !read) return fail(os_error_text(read.error()));
    return {};
}

}  // namespace brind::tools

namespace brind::tools {

Result<std::optional<std::string>> checkpoint_before(const ToolContext& ctx, const std::filesystem::path& path) {
    if (ctx.checkpoint_dir.empty()) return std::optional<std::string>{};
    const std::filesystem::path paths[] = {path};
    return threads::checkpoint_before_change(ctx.checkpoint_dir, ctx.session_id, paths);
}

void checkpoint_written(const ToolContext& ctx, const std::filesystem::path& path) {
    if (ctx.checkpoint_dir.empty()) return;
    threads::checkpoint_record_written(ctx.checkpoint_dir, ctx.session_id, path);
}

}  // namespace brind::tools
