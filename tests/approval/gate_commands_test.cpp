// The gate's answers to commands and the git tools: what "Always allow in this chat" covers,
// the shell that will run a line, readers that follow links out of the project, and the
// repository a project lies in.
#include "approval/gate.hpp"

#include "command_fixture.hpp"
#include "gate_fixture.hpp"
#include "platform/process.hpp"
#include "tools/files/file_edit.hpp"
#include "tools/files/file_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Gate;
using testing::write_text;

json command(std::string_view line) { return json{{"command", line}}; }

// --- what a remembered answer covers ---

TEST(GateRememberedCommands, AnAlwaysAllowCoversItsProgramsAndNoLineThatReachesFurther) {
    Gate g("ask");
    testing::CommandFixture fx;
    g.input.project_folder = fx.project();
    g.user.answer = {true, true};
    auto first = g.asked_for("run_command", command("ls -la src"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "command");
    EXPECT_TRUE(g.user.asked.back().remember);
    EXPECT_FALSE(g.asked_for("run_command", command("ls notes.txt"))) << "the same program";

    // Lines a careful user would not allow along with "ls": each asks, and may not be remembered.
    for (const char* line : {"chmod -R 777 /", "kill -9 -1", "find . -exec rm {} +",
                             "python3 -c 'import shutil; shutil.rmtree(\"src\")'", "echo x >> ~/.bashrc",
                             "cat keylink >> ~/.ssh/authorized_keys", "cat notes.txt | sh", "echo x > notes.txt",
                             "ls | xargs rm", "ls /etc", "ls outlink", "crontab -r", "bash -c ls"}) {
        for (int i = 0; i < 2; ++i) {
            auto request = g.asked_for("run_command", command(line));
            ASSERT_TRUE(request) << line;
            EXPECT_FALSE(g.user.asked.back().remember) << line;
        }
    }

    // Another program asks once it is remembered, and a line of remembered programs does not.
    EXPECT_TRUE(g.asked_for("run_command", command("cat notes.txt")));
    EXPECT_TRUE(g.asked_for("run_command", command("ls src && wc -l notes.txt")));
    EXPECT_FALSE(g.asked_for("run_command", command("wc -c notes.txt | cat")));
    EXPECT_TRUE(approval_remembered(g.input.session_id, "command:ls"));
    EXPECT_FALSE(approval_remembered(g.input.session_id, "command"));
}

TEST(GateRememberedCommands, GitAnswersAreRememberedPerSubcommand) {
    Gate g("ask");
    g.user.answer = {true, true};
    EXPECT_TRUE(g.asked_for("git_commit", json::object()));
    EXPECT_FALSE(g.asked_for("run_command", command("git commit -m wip")));
    EXPECT_TRUE(g.asked_for("git_add_all", json::object()));
    EXPECT_FALSE(g.asked_for("run_command", command("git add src")));
    EXPECT_TRUE(g.asked_for("run_command", command("git status")));
    EXPECT_TRUE(g.asked_for("run_command", command("npm test")));
}

// After one remembered first step, the second still asks: it covers more than the user saw.
TEST(GateRememberedCommands, ARememberedStepCoversNoWiderStepOfTheSameProgram) {
    const std::pair<const char*, const char*> rows[] = {
        {"python3 build.py", "python3 -W ignore -c \"import shutil; shutil.rmtree('src')\""},
        {"node build.js", "node --require ./t.js -e 1"},
        {"git commit -m wip", "git config alias.x '!rm -rf src'"},
        {"git commit -m wip", "git x"},
        {"git commit -m wip", "git checkout -- ."},
        {"git commit -m wip", "git stash drop"},
        {"git log -1", "git log --output=README.md"},
        {"cp a b2", "cp -f a README.md"},
        {"cp a b2", "cp -r src ."},
        {"mv a b2", "mv package.json README.md"},
        {"tee out.txt", "tee README.md"},
        {"find . -fprint out.txt", "find . -fprint README.md"},
        {"tar -xf a.tar", "tar -xf a.tar --overwrite"},
        {"sort -o out.txt f", "sort --compress-program=./x.sh f"},
        {"vim README.md", "vim -c ':!rm -rf src'"},
        {"less README.md", "less +'!rm -rf src' README.md"},
        {"npm install", "npm install left-pad"},
        {"npm run test", "npm run test --script-shell=./x.sh"},
    };
    for (const auto& [first, second] : rows) {
        Gate g("ask");
        for (const char* name : {"build.py", "build.js", "t.js", "a", "README.md", "package.json"})
            write_text(g.project.path() / name, "x\n");
        g.user.answer = {true, true};
        ASSERT_TRUE(g.asked_for("run_command", command(first))) << first;
        ASSERT_TRUE(g.user.asked.back().remember) << first;
        EXPECT_FALSE(g.asked_for("run_command", command(first))) << first;
        EXPECT_TRUE(g.asked_for("run_command", command(second))) << first << " covered " << second;
    }
}

// --- the shell that runs the line ---

TEST(GateShell, NoAutomaticYesUnderAnotherShell) {
    Gate g("auto");
    write_text(g.project.path() / "package.json", "{}\n");
    const fs::path zsh = g.project.path() / "zsh";
    write_text(zsh, "#!/bin/sh\n");
    fs::permissions(zsh, fs::perms::owner_all);
    std::vector<std::string> checks = {"cargo check"};
    g.services.project_checks = [&](const fs::path&) -> std::optional<std::vector<std::string>> { return checks; };

    for (const char* shell : {"/bin/bash", "/bin/dash", "/bin/sh"}) {
        g.services.shell = fs::path(shell);
        EXPECT_FALSE(g.asked_for("run_command", command("ls src"))) << shell;
        EXPECT_FALSE(g.asked_for("check_project", json::object())) << shell;
    }
    g.services.shell = zsh;
    for (const char* line : {"ls src", "echo x >! package.json"}) {
        auto request = g.asked_for("run_command", command(line));
        ASSERT_TRUE(request) << line;
        EXPECT_EQ(request->title, "Run a command");
    }
    auto checked = g.asked_for("check_project", json::object());
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->title, "Run the project's checks");
}

// --- readers that follow links ---

TEST(GateLinkReaders, AReaderThatFollowsALinkOutAsksAndMarksTheChat) {
    Gate g("auto");
    testing::CommandFixture fx;  // its project holds a link to a folder outside
    g.input.project_folder = fx.project();
    EXPECT_FALSE(g.asked_for("run_command", command("grep -r secret .")));
    EXPECT_FALSE(chat_read_outside(g.input.session_id));

    auto request = g.asked_for("run_command", command("grep -R secret ."));
    ASSERT_TRUE(request);
    EXPECT_FALSE(g.user.asked.back().remember);
    EXPECT_TRUE(chat_read_outside(g.input.session_id));
    auto web = g.asked_for("web_search", {{"query", "secret"}});
    ASSERT_TRUE(web);
    EXPECT_EQ(web->kind, "web-after-read");

    // The same reader in a project whose links stay inside it.
    Gate closed("auto");
    fs::create_directory_symlink(closed.project.path() / "src", closed.project.path() / "srclink");
    EXPECT_FALSE(closed.asked_for("run_command", command("grep -R secret .")));
    EXPECT_FALSE(chat_read_outside(closed.input.session_id));
}

// --- the repository the project is in ---

void git(const fs::path& folder, std::vector<std::string> args) {
    process::SpawnOptions options;
    options.argv = {"git", "-C", folder.native()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto run = process::run(std::move(options), std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(run && run->status.success()) << args.at(0) << ": " << (run ? run->err : run.error().long_form());
}

TEST(GateGit, StagingOrCommittingInARepositoryAboveTheProjectAsks) {
    for (const char* level : {"auto", "ask"}) {
        Gate g(level);
        const fs::path home = g.project.path();
        write_text(home / ".bashrc", "export TOKEN=x\n");
        git(home, {"init", "-q"});
        const fs::path project = home / "work" / "app";
        fs::create_directories(project);
        g.input.project_folder = project;
        for (const char* tool : {"git_add_all", "git_commit"}) {
            auto request = g.asked_for(tool, json::object());
            ASSERT_TRUE(request) << level << " " << tool;
            EXPECT_EQ(request->kind, "outside");
            EXPECT_EQ(request->title, "Change something outside the project");
            EXPECT_EQ(request->target, fs::canonical(home).string());
        }
        for (const char* line : {"git add -A", "git commit -m wip", "git -C . add src"}) {
            auto request = g.asked_for("run_command", command(line));
            ASSERT_TRUE(request) << level << " " << line;
            EXPECT_EQ(request->kind, "outside") << line;
            EXPECT_EQ(request->target, fs::canonical(home).string());
        }
        auto status = g.asked_for("run_command", command("git status"));
        EXPECT_TRUE(!status || status->kind != "outside") << "reading the repository changes nothing";
    }
    // The project's own repository, and no repository at all.
    Gate own("auto");
    git(own.project.path(), {"init", "-q"});
    EXPECT_FALSE(own.asked_for("git_add_all", json::object()));
    EXPECT_FALSE(own.asked_for("git_commit", json::object()));
    auto add = own.asked_for("run_command", command("git add -A"));
    ASSERT_TRUE(add);
    EXPECT_EQ(add->kind, "command");
    Gate none("auto");
    EXPECT_FALSE(none.asked_for("git_add_all", json::object()));
}

TEST(GateGit, ACommitThatRunsHooksAfterTheChatChangedFilesAsks) {
    Gate g("auto");
    const fs::path repo = g.project.path();
    git(repo, {"init", "-q"});  // git's own hooks are ".sample" files: they never run
    EXPECT_FALSE(g.asked_for("git_commit", json::object()));
    EXPECT_FALSE(g.asked_for("write_file", {{"path", "src/a.txt"}, {"content", "x"}}));
    EXPECT_FALSE(g.asked_for("git_commit", json::object())) << "no hook";

    const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
    write_text(hook, "#!/bin/sh\nexit 0\n");
    fs::permissions(hook, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(g.asked_for("git_commit", json::object())) << "a hook git would not run";
    fs::permissions(hook, fs::perms::owner_all);
    auto request = g.asked_for("git_commit", json::object());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, "project-code");
    EXPECT_EQ(request->title, "Run the project's code after changing it");
    EXPECT_EQ(request->target, "git commit");

    // A chat that changed nothing commits without asking.
    g.input.session_id = testing::fresh_session();
    EXPECT_FALSE(g.asked_for("git_commit", json::object()));

    Gate elsewhere("auto");
    git(elsewhere.project.path(), {"init", "-q"});
    git(elsewhere.project.path(), {"config", "core.hooksPath", "tools/hooks"});
    EXPECT_FALSE(elsewhere.asked_for("write_file", {{"path", "src/a.txt"}, {"content", "x"}}));
    auto hooked = elsewhere.asked_for("git_commit", json::object());
    ASSERT_TRUE(hooked);
    EXPECT_EQ(hooked->kind, "project-code");
}

// --- changes outside the project: the gate and the tool give one answer ---

std::string outside_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GateOutsideChanges, TheGateAsksOnlyWhenTheToolCanMakeTheChange) {
    for (const char* tool : {"write_file", "edit_file"}) {
        brind::testing::TempDir home{"brind-home"};
        const fs::path notes = home.path() / "notes.txt";
        write_text(notes, "before");
        const json args = std::string_view(tool) == "write_file"
                              ? json{{"path", notes.string()}, {"content", "after"}}
                              : json{{"path", notes.string()}, {"old_string", "before"}, {"new_string", "after"}};
        auto run_tool = [&](const Gate& g, bool unrestricted) {
            tools::ToolContext ctx;
            ctx.workspace_root = g.project.path();
            ctx.unrestricted_paths = unrestricted;
            return std::string_view(tool) == "write_file" ? tools::tool_write_file(ctx, args)
                                                          : tools::tool_edit_file(ctx, args);
        };

        // The tools as the program runs them refuse the path: nothing is asked first.
        Gate confined("ask");
        EXPECT_FALSE(confined.asked_for(tool, args)) << tool;
        auto refused = run_tool(confined, false);
        ASSERT_FALSE(refused) << tool;
        EXPECT_EQ(refused.error().message(), "path escapes the workspace root");
        EXPECT_EQ(outside_file_text(notes), "before");

        // Tools that may reach outside: the question is asked, and its "yes" works.
        Gate open("ask");
        open.input.tool_paths_unrestricted = true;
        auto request = open.asked_for(tool, args);
        ASSERT_TRUE(request) << tool;
        EXPECT_EQ(request->kind, "outside");
        EXPECT_EQ(request->title, "Change something outside the project");
        auto done = run_tool(open, true);
        ASSERT_TRUE(done) << tool << ": " << done.error().message();
        EXPECT_EQ(outside_file_text(notes), "after");
    }
}

}  // namespace
}  // namespace brind::approval
