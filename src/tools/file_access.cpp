#include "tools/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    // Non-blocking, so that opening a pipe with no writer returns at once.
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(os_error("open " + path_text(path), errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(os_error("read " + path_text(path), errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error("read " + path_text(path), EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail(Error("open " + path_text(path), Error("not a regular file (a pipe, socket or device)")));
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<void> read_up_to(int fd, std::string& out, std::size_t max_bytes) {
    constexpr std::size_t k_chunk = 64 * 1024;
    while (out.size() < max_bytes) {
        std::size_t want = std::min(k_chunk, max_bytes - out.size());
        std::size_t at = out.size();
        out.resize(at + want);
        ssize_t n = ::read(fd, out.data() + at, want);
        if (n < 0) {
            out.resize(at);
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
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
