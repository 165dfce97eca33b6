#include "tools/commands/git_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tools/programs/hidden_command.hpp"

namespace brind::tools {

namespace fs = std::filesystem;

namespace {

// A folder of ours: made 0700, or already there as a real folder of this user, set to 0700.
bool own_private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

// Where the message files go: "brindlemarsh" under $XDG_RUNTIME_DIR, else one folder per
// process made with mkdtemp in the temporary folder.
Result<fs::path> private_temp_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
        const fs::path dir = fs::path(runtime) / "brindlemarsh";
        if (own_private_folder(dir)) return dir;
    }
    static std::mutex mutex;
    static std::optional<fs::path> made;
    std::lock_guard lock(mutex);
    if (made && own_private_folder(*made)) return *made;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(Error("no temporary folder", Error(ec.message())));
    std::string pattern = (base / "brindlemarsh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error("create " + pattern, errno));
    made = fs::path(pattern);
    return *made;
}

// The message in a new 0600 file of ours; its path.
Result<fs::path> write_message_file(std::string_view message) {
    const fs::path dir = TRY(private_temp_folder());
    std::string path = (dir / "commit-XXXXXX.txt").string();
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return fail(os_error("create " + path, errno));
    for (std::size_t done = 0; done < message.size();) {
        const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(os_error("write " + path, e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return fail(os_error("write " + path, e));
    }
    return fs::path(path);
}

Result<nlohmann::json> git_commit(const ToolContext& ctx, const nlohmann::json& args) {
    const std::string message = TRY(json_arg_str(args, "message"));
    const fs::path file = TRY(write_message_file(message));
    auto result = run_foreground_command(ctx, "git commit -F " + shell_single_quote(file.string()), std::nullopt);
    ::unlink(file.c_str());
    return result;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

Result<nlohmann::json> tool_git(const ToolContext& ctx, std::string_view name, const nlohmann::json& args) {
    if (name == "git_commit") return git_commit(ctx, args);
    std::string_view sub;
    if (name == "git_init")
        sub = "init";
    else if (name == "git_add_all")
        sub = "add -A";
    else if (name == "git_status")
        sub = "status --short";
    else
        return fail("unknown tool: " + std::string(name));
    return run_foreground_command(ctx, "git " + std::string(sub), std::nullopt);
}

}  // namespace brind::tools
