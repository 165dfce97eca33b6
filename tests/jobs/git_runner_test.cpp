// The git runner against Debian's git in a scratch repository.

#include "jobs/git_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;

void runner_put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class GitRunner : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        fs::create_directories(repo() / "sub");
        fs::create_directories(scratch());
        must({"init", "-q"});
        must({"config", "user.email", "t@example.com"});
        must({"config", "user.name", "T"});
        runner_put(repo() / "sub" / "inner.txt", "inner\n");
        runner_put(repo() / "top.txt", "top\n");
        runner_put(repo() / "raw.bin", "ok \xFF\xFE end\n");
        must({"add", "-A"});
        must({"commit", "-qm", "first"});
        head_ = must({"rev-parse", "HEAD"});
    }
    fs::path repo() const { return dir_.path() / "repo"; }
    fs::path scratch() const { return dir_.path() / "scratch"; }
    std::string must(const std::vector<std::string>& args) {
        auto r = git_stdout(repo(), args);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::string();
    }
    std::string index_bytes() const { return files::read_file(repo() / ".git" / "index").value_or("<none>"); }

    brind::testing::TempDir dir_{"brind-git-runner"};
    brind::testing::ScopedEnv env_;
    std::string head_;
};

TEST_F(GitRunner, FailuresAndOutputBytes) {
    struct Case {
        const char* what;
        fs::path folder;
        std::vector<std::string> args;
        std::string error_start;  // the error text begins so; empty: the error text is empty
    };
    runner_put(repo() / "top.txt", "changed\n");
    const std::vector<Case> failures = {
        {"missing folder", dir_.path() / "missing", {"status"}, "git is not available: "},
        {"silent failure", repo(), {"diff", "--quiet", "--exit-code"}, ""},
        {"plain failure", repo(), {"rev-parse", "--verify", "no-such-ref"}, "fatal: "},
    };
    for (const Case& c : failures) {
        auto r = run_git(c.folder, c.args);
        ASSERT_FALSE(r) << c.what;
        if (c.error_start.empty())
            EXPECT_EQ(r.error().message(), "") << c.what;
        else
            EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.what << ": " << r.error().message();
    }
    auto raw = run_git(repo(), {"show", "HEAD:raw.bin"});
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "ok \xFF\xFE end\n") << "run_git hands over the bytes";
    EXPECT_EQ(*git_stdout(repo(), {"show", "HEAD:raw.bin"}), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");

    env_.set("PATH", (dir_.path() / "no-bin").c_str());
    for (auto r : {run_git(repo(), {"status"}), git_stdout(repo(), {"status"}),
                   commit_starting_point(repo(), head_, scratch())}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("git is not available: ")) << r.error().message();
    }
    git_worktree_remove(repo(), scratch() / "missing-battle");
    EXPECT_TRUE(fs::exists(repo() / ".git"));
}

TEST_F(GitRunner, StartingPointsLeaveTheRepositoryAlone) {
    const std::string index_before = index_bytes();
    // A clean tree: the starting point's tree is the base's.
    auto clean = commit_starting_point(repo(), head_, scratch());
    ASSERT_TRUE(clean) << clean.error().message();
    EXPECT_NE(*clean, head_);
    EXPECT_EQ(must({"rev-parse", *clean + "^{tree}"}), must({"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(must({"rev-parse", *clean + "^"}), head_);

    // Signing asked for by the user's configuration, with a signer that always fails.
    must({"config", "commit.gpgsign", "true"});
    must({"config", "gpg.program", "false"});
    runner_put(repo() / "top.txt", "edited above\n");
    runner_put(repo() / "new.txt", "untracked\n");
    auto signed_off = commit_starting_point(repo() / "sub", head_, scratch());
    ASSERT_TRUE(signed_off) << signed_off.error().message();
    EXPECT_EQ(must({"show", *signed_off + ":top.txt"}), "edited above") << "changes above the folder are in it";
    EXPECT_EQ(must({"show", *signed_off + ":new.txt"}), "untracked");
    EXPECT_EQ(must({"cat-file", "commit", *signed_off}).find("gpgsig"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch() / "index"));

    auto failed = commit_starting_point(repo(), "0000000000000000000000000000000000000001", scratch());
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(scratch() / "index")) << "a failed start leaves no index either";
    EXPECT_EQ(index_bytes(), index_before);
    EXPECT_EQ(must({"rev-parse", "HEAD"}), head_);
    EXPECT_EQ(must({"status", "--porcelain"}), "M top.txt\n?? new.txt");
}

}  // namespace
}  // namespace brind::jobs
