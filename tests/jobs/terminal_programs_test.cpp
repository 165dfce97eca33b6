// Finding the terminal programs, their environment, the login shell's PATH, and term_open's
// hand-over of a chat.

#include "jobs/terminal_programs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/terminal_open.hpp"
#include "platform/files.hpp"
#include "job_fixture.hpp"
#include "platform/process.hpp"
#include "terminal_fixture.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("NVM_DIR", nullptr);
        env_.set("NPM_CONFIG_PREFIX", nullptr);
        set_login_shell_path_for_tests(std::nullopt);
    }
    fs::path make_file(const fs::path& p) {
        write_script(p, "#!/bin/sh\n");
        return p;
    }
    brind::testing::ScopedEnv env_;
    brind::testing::TempDir home_{"brind-programs"};
};

TEST_F(Programs, NvmVersionNames) {
    const std::pair<std::string, std::optional<NvmVersion>> cases[] = {
        {"v20.11.1", NvmVersion{20, 11, 1}}, {"v18.20.4", NvmVersion{18, 20, 4}}, {"20.11.1", std::nullopt},
        {"v20.11", std::nullopt},            {"v20.11.1.2", std::nullopt},        {"system", std::nullopt},
        {"v20", std::nullopt},               {"v2a.1.1", std::nullopt},           {"v1.2.99999999999", std::nullopt},
    };
    for (const auto& [name, version] : cases) EXPECT_EQ(parse_nvm_version(name), version) << name;
}

TEST_F(Programs, NodeSearchOrder) {
    // The login PATH first, then the fixed folders, the newest nvm version last.
    const fs::path login = home_.path() / "login-bin";
    const fs::path nvm = home_.path() / ".nvm" / "versions" / "node";
    make_file(nvm / "v18.20.4" / "bin" / "node");
    make_file(nvm / "v20.11.1" / "bin" / "node");
    make_file(nvm / "v9.99.99" / "bin" / "node");
    fs::create_directories(nvm / "system" / "bin");
    make_file(nvm / "system" / "bin" / "node");
    set_login_shell_path_for_tests(login.string() + ":relative/bin");
    // With the machine's own node folders avoided, the newest nvm version is what is left.
    if (!fs::exists("/opt/homebrew/bin/node")) {
        EXPECT_EQ(find_node_binaries(fs::path("/usr")), nvm / "v20.11.1" / "bin" / "node");
    }
    make_file(login / "node");
    EXPECT_EQ(find_node_binaries(std::nullopt), login / "node");
    // Inside the project: skipped, component by component.
    EXPECT_NE(find_node_binaries(home_.path() / "login-bin"), login / "node");
    EXPECT_EQ(find_node_binaries(home_.path() / "login"), login / "node");
    const fs::path node = login / "node";
    pty::Command command;
    apply_terminal_env(command, nvm / "v20.11.1" / "bin" / "node");
    EXPECT_EQ(command.env_value("PATH"), (nvm / "v20.11.1" / "bin").string() + ":/opt/homebrew/bin:/usr/local/bin:" +
                                             login.string() + ":relative/bin");
    EXPECT_EQ(command.env_value("TERM"), "xterm-256color");
}

TEST_F(Programs, CliScriptSearch) {
    const fs::path prefix = home_.path() / "prefix";
    const fs::path node = make_file(prefix / "bin" / "node");
    EXPECT_EQ(find_product_cli_script(node, std::nullopt), std::nullopt);
    const fs::path cli = make_file(prefix / "lib" / "node_modules" / "brindlemarsh-cli" / "bin" / "brindlemarsh.mjs");
    EXPECT_EQ(find_product_cli_script(node, std::nullopt), cli);
    const fs::path main = make_file(prefix / "lib" / "node_modules" / "brindlemarsh" / "bin" / "brindlemarsh.js");
    EXPECT_EQ(find_product_cli_script(node, std::nullopt), main);
    EXPECT_EQ(find_product_cli_script(node, prefix), std::nullopt);
    env_.set("NPM_CONFIG_PREFIX", (home_.path() / "npm").c_str());
    const fs::path other = make_file(home_.path() / "npm" / "lib" / "node_modules" / "brindlemarsh" / "bin" / "brindlemarsh.js");
    EXPECT_EQ(find_product_cli_script(node, prefix), other);
}

TEST_F(Programs, KindsAndTheirCommands) {
    const std::pair<std::string, std::string> refused[] = {{"Brind", "unknown terminal: Brind"},
                                                           {"bash", "unknown terminal: bash"},
                                                           {"devin", std::string(k_no_devin_text)}};
    for (const auto& [kind, text] : refused) {
        auto command = terminal_command_for_shell(kind, std::nullopt);
        ASSERT_FALSE(command) << kind;
        EXPECT_EQ(command.error().message(), text);
        EXPECT_FALSE(term_available(kind, std::nullopt));
    }
    const fs::path devin = make_file(home_.path() / ".local" / "bin" / "devin");
    env_.set("NODE_OPTIONS", "--inspect");
    auto command = terminal_command_for_shell("devin", std::nullopt);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, devin.string());
    EXPECT_TRUE(command->args.empty());
    EXPECT_EQ(command->env_value("NODE_OPTIONS"), std::nullopt);
    EXPECT_TRUE(term_available("devin", std::nullopt));
    // A devin shipped inside the open project is never started.
    EXPECT_FALSE(term_available("devin", home_.path()));
}

TEST_F(Programs, LoginShellProbe) {
    const fs::path shells = home_.path() / "shells";
    env_.set("PATH", "/usr/bin:/bin:/own");
    struct Case {
        std::string what;
        std::optional<std::string> shell;  // a script body, a path as is ("="), or unset
        std::string path;
    };
    const Case cases[] = {
        {"greets first", "echo 'Welcome!'; echo \"$4\" > /dev/null; PATH=/login/bin:/usr/bin; eval \"$4\"",
         "/login/bin:/usr/bin"},
        {"prints no marker", "echo nothing here", "/usr/bin:/bin:/own"},
        {"takes too long", "sleep 5; PATH=/late; eval \"$4\"", "/usr/bin:/bin:/own"},
        {"relative", "=zsh", "/usr/bin:/bin:/own"},
        {"unset", std::nullopt, "/usr/bin:/bin:/own"},
    };
    for (const Case& c : cases) {
        if (!c.shell) {
            env_.set("SHELL", nullptr);
        } else if (c.shell->starts_with("=")) {
            env_.set("SHELL", c.shell->substr(1).c_str());
        } else {
            const fs::path script = shells / (std::to_string(&c - cases) + ".sh");
            write_script(script, "#!/bin/bash\n" + *c.shell + "\n");
            env_.set("SHELL", script.c_str());
        }
        EXPECT_EQ(probe_login_shell_path(), c.path) << c.what;
    }
}

class Handover : public TerminalTest {
protected:
    static void SetUpTestSuite() { adopt_orphans(); }
    fs::path project() {
        const fs::path p = home_.path() / "project";
        fs::create_directories(p);
        process::run({.argv = {"git", "init", "-q", p.string()}}, std::chrono::seconds(30), nullptr);
        return p;
    }
};

TEST_P(Handover, TheNoteIsWrittenWholeOutsideGitAndTheProgramIsToldOfIt) {
    const fs::path folder = project();
    auto id = open({.kind = "devin", .handoff = "# my chat\n", .project = folder});
    ASSERT_TRUE(id) << id.error().long_form();
    ASSERT_TRUE(events_.shows(*id, "ready"));
    const std::string screen = events_.screen(*id);
    const fs::path note = folder / ".brindlemarsh" / "handoff" / "chat-1700000000123.md";
    EXPECT_NE(screen.find("args:2"), std::string::npos) << screen;
    EXPECT_NE(screen.find("arg:--\r\n"), std::string::npos);
    EXPECT_NE(screen.find("arg:Continue the task from my BRINDLEMARSH chat. The conversation so far is saved in "
                          ".brindlemarsh/handoff/chat-1700000000123.md - read it first, then carry on where it left off."),
              std::string::npos);
    EXPECT_NE(screen.find("cwd:" + folder.string()), std::string::npos);
    EXPECT_EQ(*files::read_file(note), "# my chat\n");
    struct stat st {};
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto status = process::run({.argv = {"git", "-C", folder.string(), "status", "--porcelain", "--untracked-files=all"}},
                               std::chrono::seconds(30), nullptr);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->out, "");
}

TEST_P(Handover, NoteCasesAndRefusals) {
    // A blank chat is no hand-over.
    auto plain = open({.kind = "devin", .handoff = " \n\t"});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(events_.shows(*plain, "args:0"));
    EXPECT_FALSE(fs::exists(home_.path() / ".brindlemarsh"));
    // A long chat keeps its newest part, from a character boundary; a gone project means HOME.
    std::string chat = "\xE2\x82\xAC" + std::string(600'000, 'x');
    auto kept = open({.kind = "devin", .handoff = chat, .project = home_.path() / "gone"});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(events_.shows(*kept, "cwd:" + home_.path().string()));
    EXPECT_EQ(files::read_file(home_.path() / ".brindlemarsh" / "handoff" / "chat-1700000000123.md")->size(),
              commands::k_handoff_note_bytes);
    env_.set("HOME", nullptr);
    auto nowhere = open({.kind = "devin", .handoff = "chat", .project = std::nullopt});
    // Without HOME no devin is found either: the kind is looked up first.
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), k_no_devin_text);
}

TEST_P(Handover, TheCliGetsThePromptFlag) {
    if (!fs::is_regular_file("/usr/bin/node")) GTEST_SKIP() << "no node in /usr/bin";
    const fs::path prefix = home_.path() / "npm";
    write_script(prefix / "lib" / "node_modules" / "brindlemarsh" / "bin" / "brindlemarsh.js",
                 "for (const a of process.argv.slice(2)) console.log('arg:' + a);\n"
                 "console.log('env:' + (process.env.NODE_OPTIONS || 'none') + ':' + process.env.TERM);\n"
                 "console.log('key:' + (process.env.ANTHROPIC_API_KEY || 'none'));\n"
                 "console.log('ready'); process.stdin.resume();\n");
    env_.set("NPM_CONFIG_PREFIX", prefix.c_str());
    env_.set("NODE_OPTIONS", "--max-old-space-size=64");
    env_.set("ANTHROPIC_API_KEY", "sk-ant-users-key");
    auto id = open({.kind = "brind", .handoff = "chat"});
    ASSERT_TRUE(id) << id.error().long_form();
    ASSERT_TRUE(events_.shows(*id, "ready"));
    const std::string screen = events_.screen(*id);
    EXPECT_NE(screen.find("arg:--prompt\r\narg:Continue the task from my BRINDLEMARSH chat."), std::string::npos) << screen;
    EXPECT_NE(screen.find("env:none:xterm-256color"), std::string::npos) << screen;
    EXPECT_NE(screen.find("key:none"), std::string::npos) << screen;
}

TEST_P(Handover, TheLimitComesBeforeAnyNote) {
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(open({.kind = "devin"}));
    const fs::path folder = project();
    auto refused = open({.kind = "devin", .handoff = "chat", .project = folder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), commands::k_too_many_terminals_text);
    EXPECT_FALSE(fs::exists(folder / ".brindlemarsh"));
}

INSTANTIATE_TEST_SUITE_P(Term, Handover, ::testing::Values("/bin/bash", "/bin/dash"), shell_name);

}  // namespace
}  // namespace brind::jobs
