// Making a separate copy: where it goes, what it holds, and the starts that are refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "copies_fixture.hpp"

namespace brind::bridge::copies_test {
namespace {

std::size_t start_ignored_in(CopiesRepo& r, const cfs::path& worktree) {
    const std::string listed = r.git({"ls-files", "--others", "--ignored", "--exclude-standard"}, worktree);
    std::size_t n = 0;
    for (char c : listed) n += c == '\n';
    return listed.empty() ? 0 : n + 1;
}

TEST_F(CopiesCase, StartInASubfolderKeepsItsPrefixAndTheRecord) {
    const CopyInfo info = start("chat-sub", repo() / "app" / "sub");
    EXPECT_EQ(info.path, (root() / "chat-sub" / "copy-chat-sub" / "app" / "sub").string());
    EXPECT_EQ(info.changed, 0u);
    EXPECT_EQ(copies_got(cfs::path(info.path) / "inside.txt"), "inside\n");
    const auto stored = nlohmann::ordered_json::parse(copies_got(root() / "chat-sub" / "copy.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "base", "prefix", "worktree"}));
    EXPECT_EQ(stored["project"], (repo() / "app" / "sub").string());
    EXPECT_EQ(stored["prefix"], "app/sub");
    EXPECT_EQ(stored["worktree"], "copy-chat-sub");
    EXPECT_FALSE(cfs::exists(root() / "chat-sub" / "index")) << "the starting point's scratch index is gone";
    // The copy sits at its own commit, on no branch of the project.
    EXPECT_EQ(git({"rev-parse", "HEAD"}, info.path), stored["base"].get<std::string>());
    EXPECT_EQ(git({"branch", "--show-current"}, info.path), "");
}

TEST_F(CopiesCase, StartCopiesTheUncommittedWorkAndTheIgnoredFilesOutsideDependencyFolders) {
    for (const char* skipped : {"node_modules/dep/index.js", "Target/debug/app", "DIST/bundle.js", "lib/BUILD/x.log"})
        copies_put(repo() / skipped, "skipped\n");
    copies_put(repo() / "small.log", "small\n");
    std::ofstream(repo() / "big.log").seekp(6'000'000) << 'x';
    cfs::create_symlink("notes.txt", repo() / "link.log");
    before_ = snapshot();

    const CopyInfo info = start("chat-work");
    const cfs::path copy(info.path);
    EXPECT_EQ(info.changed, 0u);
    EXPECT_EQ(changed("chat-work"), 0u) << "a fresh copy has changed nothing";
    EXPECT_EQ(copies_got(copy / "src" / "main.txt"), "one\ntwo\nthree\nedited\n");
    EXPECT_FALSE(cfs::exists(copy / "src" / "old.txt"));
    EXPECT_EQ(copies_got(copy / "notes.txt"), "untracked\n");
    EXPECT_EQ(copies_got(copy / ".env"), "SECRET=1\n");
    EXPECT_EQ(copies_got(copy / "small.log"), "small\n");
    for (const char* absent : {"node_modules", "Target", "DIST", "lib", "big.log", "link.log"})
        EXPECT_FALSE(cfs::exists(cfs::symlink_status(copy / absent))) << absent;
}

TEST_F(CopiesCase, StartStopsCopyingIgnoredFilesAtTheLimit) {
    cfs::remove(repo() / ".env");
    for (int i = 0; i < 2'001; ++i) copies_put(repo() / "many" / ("f" + std::to_string(i) + ".log"), "x");
    before_ = snapshot();
    const CopyInfo info = start("chat-many");
    EXPECT_EQ(start_ignored_in(*this, info.path), k_copy_ignored_limits.files);
}

TEST_F(CopiesCase, ASecondStartReportsTheExistingCopyWhateverFolderItIsGiven) {
    const CopyInfo first = start("chat-again");
    copies_put(cfs::path(first.path) / "added.txt", "new\n");
    for (const cfs::path& folder : {repo(), dir_.path() / "elsewhere", repo() / "app"}) {
        const CopyInfo again = start("chat-again", folder);
        EXPECT_EQ(again.path, first.path) << folder;
        EXPECT_EQ(again.changed, 1u) << folder;
    }
}

TEST_F(CopiesCase, ALeftoverWorktreeFolderFailsTheStartWhichCleansUpForTheNext) {
    copies_put(root() / "chat-left" / "copy-chat-left" / "junk.txt", "from an interrupted start\n");
    auto failed = bridge_copy_start(repo(), "chat-left");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("could not copy the project: ")) << failed.error().message();
    EXPECT_FALSE(cfs::exists(root() / "chat-left"));
    EXPECT_EQ(start("chat-left").changed, 0u);
}

TEST_F(CopiesCase, RefusedStartsMakeNothing) {
    const cfs::path plain = dir_.path() / "plain";
    const cfs::path empty_repo = dir_.path() / "empty";
    cfs::create_directories(plain);
    cfs::create_directories(empty_repo);
    git({"init", "-q"}, empty_repo);
    const std::string needs_git(k_copy_needs_git_text);
    struct Case {
        std::string chat;
        cfs::path folder;
        std::string text;  // the whole text, or its start when it ends in "("
    };
    const std::vector<Case> cases = {
        {"", repo(), "unknown chat"},
        {std::string(129, 'a'), repo(), "unknown chat"},
        {"a/b", repo(), "unknown chat"},
        {"a.b", repo(), "unknown chat"},
        {"..", repo(), "unknown chat"},
        {"caf\xC3\xA9", repo(), "unknown chat"},
        {"chat-plain", plain, needs_git + " ("},
        {"chat-git-dir", repo() / ".git", needs_git},
        {"chat-empty", empty_repo, std::string(k_copy_needs_commit_text)},
        {"chat-utf8", repo() / "bad\xFFname", "path contains invalid UTF-8 characters"},
    };
    cfs::create_directories(repo() / "bad\xFFname");
    before_ = snapshot();
    for (const Case& c : cases) {
        auto refused = bridge_copy_start(c.folder, c.chat);
        ASSERT_FALSE(refused) << c.chat;
        const std::string& got = refused.error().message();
        if (c.text.ends_with("("))
            EXPECT_TRUE(got.starts_with(c.text) && got.ends_with(")")) << got;
        else
            EXPECT_EQ(got, c.text) << c.chat;
        EXPECT_FALSE(cfs::exists(root() / c.chat) && !c.chat.empty() && c.chat != "..") << c.chat;
    }
    EXPECT_FALSE(cfs::exists(root())) << "no refused start makes the copies root";
    EXPECT_TRUE(is_copy_chat_id(std::string(128, 'a')));
    EXPECT_TRUE(is_copy_chat_id("Chat_9-x"));
}

TEST_F(CopiesCase, CopyPossibleOnlyInARepositoryWithACommit) {
    const cfs::path empty_repo = dir_.path() / "empty";
    cfs::create_directories(empty_repo);
    git({"init", "-q"}, empty_repo);
    EXPECT_TRUE(bridge_copy_possible(repo()));
    EXPECT_TRUE(bridge_copy_possible(repo() / "app" / "sub"));
    EXPECT_FALSE(bridge_copy_possible(dir_.path()));
    EXPECT_FALSE(bridge_copy_possible(empty_repo));
    EXPECT_FALSE(bridge_copy_possible(dir_.path() / "missing"));
    env_.set("PATH", (dir_.path() / "no-bin").c_str());
    EXPECT_FALSE(bridge_copy_possible(repo()));
    env_.set("PATH", "/usr/bin:/bin");
}

TEST_F(CopiesCase, AnEmptyOrRelativeLocalAppDataPutsTheRootUnderHome) {
    for (const char* unset_like : {"", "relative/place"}) {
        env_.set("LOCALAPPDATA", unset_like);
        const std::string chat = std::string("chat-") + (*unset_like ? "rel" : "empty");
        const CopyInfo info = start(chat);
        EXPECT_EQ(info.path, (dir_.path() / "home" / "BRINDLEMARSH" / "bridge-copies" / chat / ("copy-" + chat)).string());
        EXPECT_TRUE(bridge_copy_discard(chat, false));
    }
    EXPECT_FALSE(cfs::exists("relative"));
    env_.set("HOME", "relative-home");
    EXPECT_EQ(bridge_copy_start(repo(), "chat-x").error().message(), "no app data folder");
}

}  // namespace
}  // namespace brind::bridge::copies_test
