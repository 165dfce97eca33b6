// The standard-stream start of a connector: command line, login shell, folder and program
// rules, and the child's environment.

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/transport.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace brind;
namespace fx = brind::testing;

TEST(LoginShellCommand, QuotesEveryWordAndRunsTheLineAsALoginShell) {
    EXPECT_EQ(mcp::quote_command_line("node", {"server.js", "--stdio"}), "'node' 'server.js' '--stdio'");
    EXPECT_EQ(mcp::quote_command_line("echo", {"it's", ""}), "'echo' 'it'\\''s' ''");

    fx::ScopedEnv env;
    env.set("SHELL", nullptr);
    auto command = process::build_login_shell_command("'node' 'x'");
    EXPECT_EQ(command.program, "/bin/bash");
    EXPECT_EQ(command.args, (std::vector<std::string>{"-l", "-c", "'node' 'x'"}));

    // A quoted word reaches the program as one argument, quotes and all.
    auto run = process::run({.argv = {command.program, "-l", "-c", mcp::quote_command_line("printf", {"%s|", "it's", "a b", ""})}},
                            std::chrono::seconds(30), nullptr);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, "it's|a b||");
}

TEST(LoginShellCommand, ChoosesTheShellFromShellOnlyWhenItIsAKnownExistingOne) {
    fx::TempDir dir;
    const std::string zsh = (dir.path() / "zsh").string();
    std::ofstream(zsh) << "";
    struct Case {
        std::string shell;
        std::string program;
    } cases[] = {
        {zsh, zsh},
        {"  " + zsh + "\t", zsh},
        {(dir.path() / "fish").string(), "/bin/bash"},
        {(dir.path() / "bash").string(), "/bin/bash"},  // a known name that is not on disk
        {"/bin", "/bin/bash"},
        {"", "/bin/bash"},
    };
    for (const auto& c : cases) {
        fx::ScopedEnv env;
        env.set("SHELL", c.shell.c_str());
        EXPECT_EQ(process::build_login_shell_command("x").program, c.program) << c.shell;
    }
}

TEST(StdioLaunch, ProgramRulesForFoldersAndRelativePaths) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::optional<std::string> relative;
    } cases[] = {
        {"./server", {}, "./server"},
        {"bin/server", {}, "bin/server"},
        {"~/bin/server", {}, "~/bin/server"},
        {"server", {}, std::nullopt},
        {"/opt/server/run", {}, std::nullopt},
        {"%APPDATA%\\server.exe", {}, std::nullopt},
        {"cmd", {"/C", "./tool"}, "./tool"},
        {"CMD.EXE", {"/k"}, std::nullopt},
    };
    for (const auto& c : cases) {
        mcp::Connector connector;
        connector.command = c.command;
        connector.args = c.args;
        EXPECT_EQ(mcp::relative_program_path(connector), c.relative) << c.command;
        auto launch = mcp::stdio_launch_for(connector);
        if (c.relative) {
            ASSERT_FALSE(launch);
            EXPECT_EQ(launch.error().message(),
                      *c.relative + " is a relative path - re-add the connector and fill the Folder field with the "
                                    "server's own folder, or give the command's full path");
        } else {
            EXPECT_TRUE(launch) << c.command;
        }
    }

    fx::TempDir dir;
    std::ofstream(dir.path() / "file") << "";
    mcp::Connector connector;
    connector.command = "./server";
    connector.dir = dir.path().string();
    auto in_folder = mcp::stdio_launch_for(connector);
    ASSERT_TRUE(in_folder);
    EXPECT_EQ(in_folder->cwd, connector.dir);
    for (const auto& bad : {dir.path() / "file", dir.path() / "missing"}) {
        connector.dir = bad.string();
        auto launch = mcp::stdio_launch_for(connector);
        ASSERT_FALSE(launch);
        EXPECT_EQ(launch.error().message(), "the connector's folder " + bad.string() + " does not exist any more");
    }
}

TEST(StdioLaunch, RobloxLauncherReferencesBecomeACmdCall) {
    fx::TempDir dir;
    std::filesystem::create_directories(dir.path() / "Roblox");
    std::ofstream(dir.path() / "Roblox" / "mcp.bat") << "";
    fx::ScopedEnv env;
    env.set("LOCALAPPDATA", dir.path().c_str());
    for (std::string command : {".\\mcp.bat", "./mcp", "MCP.BAT", ".\\./mcp"}) {
        mcp::Connector connector;
        connector.command = command;
        mcp::apply_roblox_launcher(connector);
        EXPECT_EQ(connector.command, "cmd.exe") << command;
        EXPECT_EQ(connector.args, (std::vector<std::string>{"/c", (dir.path() / "Roblox" / "mcp.bat").string()}));
    }
    for (std::string command : {"C:\\x\\mcp.bat", "/usr/bin/mcp"}) {
        mcp::Connector connector;
        connector.command = command;
        mcp::apply_roblox_launcher(connector);
        EXPECT_EQ(connector.command, command);
    }
}
