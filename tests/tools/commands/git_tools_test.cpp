#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "tools/commands/git_tools.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using brind::testing::ScopedEnv;
using brind::testing::TempDir;
using nlohmann::json;

std::string git_output(const fs::path& repo, std::vector<std::string> args) {
    process::SpawnOptions options;
    options.argv = {"git", "-C", repo.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto run = process::run(std::move(options), std::chrono::seconds(60), nullptr);
    EXPECT_TRUE(run && run->status.success());
    return run ? run->out : "";
}

struct GitRepo : ::testing::Test {
    TempDir dir;
    TempDir runtime_dir;
    TempDir home;  // no profile and no git configuration of the machine's
    fs::path repo = dir.path() / "repo";
    ScopedEnv env;
    ToolContext ctx;

    void SetUp() override {
        fs::create_directory(repo);
        env.set("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
        env.set("HOME", home.path().c_str());
        for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
            env.set((std::string(who) + "_NAME").c_str(), "Brind Test");
            env.set((std::string(who) + "_EMAIL").c_str(), "test@example.invalid");
        }
        ctx = ToolContext{.workspace_root = repo.string(), .stop = runtime::make_cancel_token()};
    }
    json git(std::string_view name, const json& args = json::object()) {
        auto got = tool_git(ctx, name, args);
        EXPECT_TRUE(got) << name << ": " << got.error().message();
        return got ? *got : json();
    }
};

TEST_F(GitRepo, CommitMessageArrivesByteForByteAndItsFileGoes) {
    EXPECT_EQ(git("git_init")["exitCode"], 0);
    std::ofstream(repo / "a.txt") << "one\n";
    EXPECT_EQ(git("git_status")["stdout"], "?? a.txt\n");
    git("git_add_all");
    const std::string message =
        "Fix the \"quoted\" part\n\nIt costs $HOME and `whoami` and $(id -u); it's 'fine' \\n too.\n"
        "Third line with \t a tab";
    git("git_commit", {{"message", message}});
    EXPECT_EQ(git_output(repo, {"log", "-1", "--format=%B"}), message + "\n\n");

    // The message file lived in a 0700 folder of ours and is gone.
    const fs::path own = runtime_dir.path() / "brindlemarsh";
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(own));

    std::ofstream(repo / "a.txt") << "two\n";
    EXPECT_EQ(git("git_status"), (json{{"ok", true}, {"exitCode", 0}, {"stdout", " M a.txt\n"}, {"stderr", ""}}));
}

TEST_F(GitRepo, FailuresAreTheCommandsErrors) {
    auto missing = tool_git(ctx, "git_commit", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing string argument 'message'");
    auto outside = tool_git(ctx, "git_status", json::object());
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().message().starts_with("exit 128: fatal: not a git repository")) << outside.error().message();
    git("git_init");
    auto nothing = tool_git(ctx, "git_commit", {{"message", "empty"}});
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().message().starts_with("exit 1: ")) << nothing.error().message();
    EXPECT_TRUE(fs::is_empty(runtime_dir.path() / "brindlemarsh"));
}

}  // namespace
}  // namespace brind::tools
