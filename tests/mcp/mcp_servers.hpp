#pragma once
// Real MCP servers for the connector tests: the npm packages scripts/setup installs into
// tests/mcp/npm and the scripted servers beside them, started the way connectors are
// started (the login shell running the quoted command line).

#include "fixtures/read_until.hpp"
#include "mcp/client_session.hpp"
#include "mcp/transport.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brind::testing {

inline std::string mcp_npm_dir() { return std::string(BRIND_SOURCE_DIR) + "/tests/mcp/npm"; }
inline std::string everything_script() {
    return mcp_npm_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string filesystem_script() {
    return mcp_npm_dir() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// Why the real servers cannot run here, or empty when they can.
inline std::string mcp_servers_missing() {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(everything_script()) || !std::filesystem::exists(filesystem_script()) ||
        !std::filesystem::exists(mcp_npm_dir() + "/node_modules/@modelcontextprotocol/sdk"))
        return "the MCP test servers are not installed (run npm ci in tests/mcp/npm)";
    return {};
}

#define BRIND_REQUIRE_MCP_SERVERS()                                              \
    do {                                                                         \
        if (auto why = ::brind::testing::mcp_servers_missing(); !why.empty())    \
            GTEST_SKIP() << why;                                                 \
    } while (0)

// `node SCRIPT ARGS...` as a connector starts it: through the login shell.
inline mcp::StdioLaunch node_launch(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), script);
    auto shell = process::build_login_shell_command(mcp::quote_command_line("node", args));
    mcp::StdioLaunch launch;
    launch.argv.push_back(shell.program);
    launch.argv.insert(launch.argv.end(), shell.args.begin(), shell.args.end());
    launch.display_command = "node";
    return launch;
}

// A streamable HTTP server run as a child for one test; `ready` is what it prints once it listens.
class HttpServerChild {
public:
    HttpServerChild(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                    const std::string& ready, bool ready_on_stdout) {
        process::SpawnOptions options;
        options.argv = std::move(argv);
        options.env_set = std::move(env);
        auto child = process::spawn(std::move(options));
        if (!child) return;
        child_ = std::move(*child);
        auto out = ready_on_stdout ? child_->take_stdout() : child_->take_stderr();
        seen_ = read_until(out.get(), ready, std::chrono::seconds(60));
        out_ = std::move(out);
    }
    ~HttpServerChild() {
        if (child_) process::kill_process_group(*child_);
    }
    bool running() const { return child_ != nullptr && seen_.find('\n') != std::string::npos; }
    const std::string& seen() const { return seen_; }

private:
    std::unique_ptr<process::Child> child_;
    process::UniqueFd out_;
    std::string seen_;
};

// A loopback port free at the moment of asking.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The processes of a group that still run. A killed orphan may stay a zombie when the
// machine's first process does not reap (as in some containers); a zombie runs nothing.
inline std::size_t live_group_members(pid_t group) {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            // A process can end while its stat is read: then it runs nothing.
            const std::string stat = files::read_file(std::string("/proc/") + e->d_name + "/stat").value_or("");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                state != 'Z')
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Waits (up to 20 s) until no process of the group runs any more.
inline bool group_ended(pid_t group) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_group_members(group) > 0 && std::chrono::steady_clock::now() < limit)
        ::usleep(20'000);
    return live_group_members(group) == 0;
}

// The threads of this process now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The text of the first content item of a tool call's answer.
inline std::string first_text(const nlohmann::json& result) {
    return result.at("content").at(0).at("text").get<std::string>();
}

}  // namespace brind::testing
