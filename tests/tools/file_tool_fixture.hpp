#pragma once
// A scratch workspace for the file tools: a context rooted in it, files written and read
// byte for byte, and a way to run a check as the unprivileged test user.

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "tools/tool_context.hpp"

namespace brind::testing {

class FileWorkspace {
public:
    FileWorkspace() : dir_("brind-files") {}

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path at(const std::string& name) const { return root() / name; }

    tools::ToolContext context() const {
        tools::ToolContext ctx;
        ctx.workspace_root = root().string();
        return ctx;
    }

    std::filesystem::path put(const std::string& name, const std::string& bytes) const {
        std::filesystem::path p = at(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }

    static std::string bytes_of(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    TempDir dir_;
};

// Runs `check` in a child that has become the user brind-test and returns what it reports
// ("" for no fault). Skips the test when that user does not exist; a child that cannot become
// it reports so.
inline std::string run_as_test_user(const std::function<std::string()>& check) {
    const passwd* user = ::getpwnam("brind-test");
    if (!user) return "skip";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        std::string fault = "could not become brind-test";
        if (::setgid(user->pw_gid) == 0 && ::setuid(user->pw_uid) == 0) fault = check();
        (void)!::write(fds[1], fault.data(), fault.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string fault;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) fault.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child did not exit normally";
    return fault;
}

}  // namespace brind::testing
