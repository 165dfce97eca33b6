#include "bridge/programs/discovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bridge/group_checks.hpp"
#include "bridge/programs/registry.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;
using Choice = std::optional<ProgramChoice>;

fs::path program_at(const fs::path& path, std::string_view body = "#!/bin/sh\nexit 0\n", mode_t mode = 0755) {
    testing::put_file(path, body);
    ::chmod(path.c_str(), mode);
    return path;
}

ProviderInstance instance(std::string driver, std::string binary_path = "") {
    ProviderInstance i;
    i.id = driver;
    i.driver = std::move(driver);
    i.binary_path = std::move(binary_path);
    return i;
}

Choice plain(const fs::path& path) { return ProgramChoice{path.string(), {}}; }

// A scratch HOME and PATH for one test, and the working folder inside the scratch folder.
struct ScratchMachine {
    testing::TempDir dir;
    testing::ScopedEnv env;
    fs::path before = fs::current_path();
    fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
    ScratchMachine() {
        fs::create_directories(home);
        fs::create_directories(bin);
        fs::create_directories(work);
        env.set("HOME", home.c_str());
        env.set("PATH", bin.c_str());
        fs::current_path(work);
    }
    ~ScratchMachine() { fs::current_path(before); }
};

TEST(AgentDiscovery, BinaryPathsAndBareNames) {
    ScratchMachine m;
    const fs::path real = program_at(m.dir.path() / "opt/agent-1.2");
    fs::create_symlink(real, m.bin / "linked");
    program_at(m.bin / "codex");
    program_at(m.bin / "tool");
    program_at(m.home / "tools/mine");
    program_at(m.work / "here");
    program_at(m.bin / "Script.PS1");
    program_at(m.bin / "noexec", "#!/bin/sh\n", 0644);
    fs::create_directories(m.bin / "afolder");

    struct Case {
        std::string driver, binary_path;
        Choice want;
    };
    const Case cases[] = {
        {"codex", "", plain(m.bin / "codex")},            // the row's program on PATH
        {"codex", "  " + (m.bin / "linked").string() + " ", plain(m.bin / "linked")},  // a link is followed, kept
        {"codex", "~/tools/mine", plain(m.home / "tools/mine")},
        {"codex", "tool", plain(m.bin / "tool")},        // one word: a bare name
        {"codex", "TOOL.EXE", std::nullopt},             // searched as "TOOL"
        {"codex", "tool.Exe", plain(m.bin / "tool")},
        {"codex", "./here", plain("./here")},            // a path relative to the working folder
        {"codex", "here", std::nullopt},                 // but a bare name never is
        {"codex", (m.bin / "afolder").string(), std::nullopt},
        {"codex", (m.bin / "missing").string(), std::nullopt},
        {"codex", (m.bin / "noexec").string(), std::nullopt},
        {"codex", (m.bin / "Script.PS1").string(), std::nullopt},
        {"codex", "script.ps1", std::nullopt},
        {"acp", "", std::nullopt},                       // the custom row names no program
        {"nosuch", "tool", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_agent_binary(instance(c.driver, c.binary_path)), c.want) << c.driver << " " << c.binary_path;
}

TEST(AgentDiscovery, ProgramFoldersAndTheirOrder) {
    ScratchMachine m;
    const fs::path global = program_at(m.home / ".npm-global/bin/grok");
    EXPECT_EQ(resolve_agent_binary(instance("grok")), plain(global));
    const fs::path on_path = program_at(m.bin / "grok");
    EXPECT_EQ(resolve_agent_binary(instance("grok")), plain(on_path)) << "a PATH entry comes first";

    // Planted in the working folder, named by an empty or relative PATH entry: never chosen.
    program_at(m.work / "pi");
    program_at(m.work / "sub/pi");
    m.env.set("PATH", (":.:sub::" + m.bin.string()).c_str());
    EXPECT_EQ(resolve_agent_binary(instance("pi")), std::nullopt);
    EXPECT_FALSE(agent_detected(*find_driver_spec("pi")));
    EXPECT_EQ(agent_program_dirs().front(), m.bin);

    const auto dirs = agent_program_dirs();
    const std::vector<fs::path> want = {m.bin,          m.home / ".local/bin",    m.home / ".claude/local",
                                        m.home / ".grok/bin", m.home / ".npm-global/bin", "/usr/local/bin",
                                        "/opt/homebrew/bin"};
    EXPECT_EQ(dirs, want);
    m.env.set("HOME", nullptr);
    EXPECT_EQ(agent_program_dirs(), std::vector<fs::path>{m.bin}) << "without HOME only PATH is searched";
    EXPECT_EQ(resolve_agent_binary(instance("grok", "~/.npm-global/bin/grok")), std::nullopt);
    m.env.set("PATH", nullptr);
    EXPECT_TRUE(agent_program_dirs().empty());
}

TEST(AgentDiscovery, ShimsAndNodeScripts) {
    ScratchMachine m;
    const fs::path pkg = m.bin / "node_modules/@scope/agent/dist/cli.js";
    program_at(pkg, "console.log('1')\n", 0644);
    const fs::path node_exe = program_at(m.bin / "node.exe");
    // The shape of the launchers npm writes for another platform.
    const std::string shim =
        "@ECHO off\r\nSETLOCAL\r\nIF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n"
        "  SET \"_prog=node\"\r\n)\r\n\"%_prog%\"  \"%dp0%\\node_modules\\@scope\\agent\\dist\\cli.js\" %*\r\n";
    program_at(m.bin / "agent.cmd", shim, 0644);
    const Choice via_node = ProgramChoice{node_exe.string(), {(m.bin / "node_modules/@scope/agent/dist/cli.js").string()}};
    EXPECT_EQ(resolve_cmd_shim(m.bin / "agent.cmd"), via_node);
    EXPECT_EQ(resolve_agent_binary(instance("kilo", (m.bin / "agent.cmd").string())), via_node);
    EXPECT_EQ(find_in_program_dirs(agent_program_dirs(), "AGENT.CMD"), std::nullopt) << "names are exact on Linux";
    EXPECT_EQ(find_in_program_dirs(agent_program_dirs(), "agent.cmd"), via_node);

    // Without node.exe beside it: the first node of the program folders, else the bare name.
    fs::remove(node_exe);
    EXPECT_EQ(resolve_cmd_shim(m.bin / "agent.cmd")->program, "node");
    const fs::path node = program_at(m.home / ".local/bin/node");
    EXPECT_EQ(resolve_cmd_shim(m.bin / "agent.cmd")->program, node.string());

    program_at(m.bin / "only-node.cmd", "\"%~dp0\\node.exe\" %*\r\n", 0644);
    program_at(m.bin / "ps.cmd", "\"%~dp0/x.ps1\"\r\n", 0644);
    program_at(m.bin / "x.ps1", "", 0644);
    program_at(m.bin / "missing.bat", "\"%dp0%\\gone.js\"", 0644);
    program_at(m.bin / "text.cmd", "\"%dp0%\\readme.txt\"", 0644);
    program_at(m.bin / "readme.txt", "plain words", 0644);
    for (const char* name : {"only-node.cmd", "ps.cmd", "missing.bat", "text.cmd"})
        EXPECT_EQ(resolve_cmd_shim(m.bin / name), std::nullopt) << name;
    const fs::path native = program_at(m.bin / "vendor/agent.exe");
    program_at(m.bin / "native.bat", "\"%DP0%/vendor/agent.exe\"", 0644);
    EXPECT_EQ(resolve_cmd_shim(m.bin / "native.bat"), plain(native));

    const fs::path env_node = program_at(m.bin / "envnode", "#!/usr/bin/env node\nrequire('x')\n");
    const fs::path sh_script = program_at(m.bin / "shscript", "#!/bin/sh\necho node\n");
    EXPECT_TRUE(needs_node(env_node));
    EXPECT_TRUE(needs_node(m.bin / "gone.MJS")) << "the ending alone decides";
    EXPECT_FALSE(needs_node(sh_script) && false);
    EXPECT_TRUE(needs_node(sh_script)) << "a #! line with node anywhere in its first 128 bytes";
    EXPECT_FALSE(needs_node(program_at(m.bin / "bash", "#!/bin/bash\necho hi\n")));
    EXPECT_FALSE(needs_node(m.bin / "absent"));
}

TEST(AgentDiscovery, DetectionOfTheDefaultInstances) {
    ScratchMachine m;
    EXPECT_TRUE(agent_detected(*find_driver_spec("claude"))) << "always offered";
    program_at(m.bin / "opencode");
    EXPECT_TRUE(agent_detected(*find_driver_spec("opencode")));
    EXPECT_FALSE(agent_detected(*find_driver_spec("deepseek"))) << "the same program, never by default";
    EXPECT_FALSE(agent_detected(*find_driver_spec("acp")));
    EXPECT_FALSE(agent_detected(*find_driver_spec("codex")));

    testing::ScopedEnv data;
    data.set("XDG_DATA_HOME", (m.dir.path() / "data").c_str());
    std::vector<std::string> ids;
    for (const auto& i : load_bridge_providers().instances) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "opencode"}));
}

TEST(AgentVersions, ParseVersion) {
    const std::pair<std::string, Version> cases[] = {
        {"V1.2.3-beta.1+build5", {1, 2, 3, "beta.1"}},
        {"2.0", {2, 0, 0, std::nullopt}},
        {"1.x.3", {1, 0, 3, std::nullopt}},
        {"  vv10.20.30.40 ", {10, 20, 30, std::nullopt}},
        {"1.2.3+meta-data", {1, 2, 3, "data"}},
        {"+1.2.3", {0, 0, 0, std::nullopt}},  // the core is cut at its first "+"
        {"1.+2.3", {1, 0, 0, std::nullopt}},
        {"99999999999999999999.1", {0, 1, 0, std::nullopt}},
        {"1..2", {1, 0, 2, std::nullopt}},
        {"", {0, 0, 0, std::nullopt}},
        {"3-", {3, 0, 0, ""}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(AgentVersions, UpdateCommands) {
    EXPECT_EQ(update_command(*find_driver_spec("opencode"))->text, "opencode upgrade");
    EXPECT_EQ(update_command(*find_driver_spec("pi"))->text, "pi update self");
    EXPECT_EQ(update_command(*find_driver_spec("pi"))->args, (std::vector<std::string>{"update", "self"}));
    auto npm = update_command(*find_driver_spec("gemini"));
    EXPECT_EQ(npm->text, "npm install -g @google/gemini-cli@latest");
    EXPECT_TRUE(npm->args.empty());
    EXPECT_FALSE(update_command(*find_driver_spec("minimax")));
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(AgentVersions, SlowAndLingeringProgramsCannotHoldTheCaller) {
    testing::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    auto with_pid_file = [&](std::string driver) {
        ProviderInstance i = instance(std::move(driver));
        i.environment = {{"BRIND_PID_FILE", pid_file.string(), false}};
        return i;
    };

    const auto slow = inspect_agent_program(with_pid_file("codex"), BRIND_TEST_PROGRAMS + "/slow_version.sh", {});
    EXPECT_EQ(slow.version, std::nullopt);
    const pid_t slow_group = read_pid(pid_file);
    ASSERT_GT(slow_group, 1);
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(slow_group); }))
        << "its whole group was killed";

    fs::remove(pid_file);
    const auto lingering =
        inspect_agent_program(with_pid_file("pi"), BRIND_TEST_PROGRAMS + "/lingering_version.sh", {});
    EXPECT_EQ(lingering.version, "lingering 1.0.0");
    const pid_t lingering_group = read_pid(pid_file);
    ASSERT_GT(lingering_group, 1);
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(lingering_group); }));
    EXPECT_EQ(lingering.display_name, "Pi");
    EXPECT_EQ(lingering.env.back(), (std::pair<std::string, std::string>{"BRIND_PID_FILE", pid_file.string()}));

    const auto absent = inspect_agent_program(instance("codex"), (dir.path() / "none").string(), {});
    EXPECT_EQ(absent.version, std::nullopt);
    EXPECT_EQ(absent.program, (dir.path() / "none").string());
}

// The version run gets none of the user's provider keys; a variable the instance sets on
// purpose is its own and stays.
TEST(AgentVersions, TheVersionRunHasNoProviderKey) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("OPENAI_API_KEY", "sk-user-openai");
    env.set("ANTHROPIC_API_KEY", "sk-user-anthropic");
    const fs::path program = dir.path() / "agent";
    program_at(program, "#!/bin/sh\necho \"${OPENAI_API_KEY:-none} ${ANTHROPIC_API_KEY:-none} ${OWN_KEY:-none}\"\n");
    ProviderInstance i = instance("codex");
    i.environment = {{"OWN_KEY", "own", false}};
    EXPECT_EQ(inspect_agent_program(i, program.string(), {}).version, "none none own");
}

}  // namespace
}  // namespace brind::bridge
