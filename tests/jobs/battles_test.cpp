// Battles in scratch git repositories.

#include "jobs/battles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "jobs/git_runner.hpp"
#include "platform/files.hpp"

namespace brind::jobs {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string got(const fs::path& p) {
    auto r = files::read_file(p);
    return r ? *r : std::string("<missing>");
}

class Battles : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("LOCALAPPDATA", nullptr);
        env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
        git({"init", "-q"});
        git({"config", "user.email", "t@example.com"});
        git({"config", "user.name", "T"});
        put(repo() / ".gitignore", ".env\nnode_modules/\nBuild/\nbig.bin\ncache/\n");
        put(repo() / "src" / "main.txt", "one\ntwo\nthree\n");
        put(repo() / "src" / "old.txt", "old\n");
        put(repo() / "logo.bin", std::string("\0\1\2\3", 4));
        git({"add", "-A"});
        git({"commit", "-qm", "first"});
    }
    fs::path repo() const { return home_.path() / "repo"; }
    fs::path root() const { return *copies_root_dir(k_battles_folder); }
    std::string git(const std::vector<std::string>& args, const fs::path& in = {}) {
        fs::create_directories(repo());
        auto r = git_stdout(in.empty() ? repo() : in, args);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::string();
    }
    BattleStart start(const fs::path& project) {
        auto started = battle_start_blocking(project, root(), next_battle_id());
        EXPECT_TRUE(started) << started.error().long_form();
        return started ? *started : BattleStart{};
    }

    brind::testing::ScopedEnv env_;
    brind::testing::TempDir home_{"brind-battles"};
};

TEST(BattleIds, Forms) {
    const std::pair<std::string, bool> cases[] = {
        {"b", false},  {"b1", true}, {"b" + std::string(38, '9'), true}, {"b" + std::string(39, '9'), false},
        {"B1", false}, {"ba1", false}, {"b-1", false}, {"b\xEF\xBC\x91", false}, {"", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_battle_id(id), ok) << id;
    EXPECT_NE(next_battle_id(), next_battle_id());
}

TEST_F(Battles, RootAndRecordForms) {
    EXPECT_EQ(*copies_root_dir(k_battles_folder), home_.path() / "BRINDLEMARSH" / "battles");
    for (const char* unset_like : {"", "relative/place"}) {
        env_.set("LOCALAPPDATA", unset_like);
        EXPECT_EQ(*copies_root_dir(k_battles_folder), home_.path() / "BRINDLEMARSH" / "battles") << unset_like;
    }
    env_.set("LOCALAPPDATA", "/tmp/local");
    EXPECT_EQ(*copies_root_dir(k_battles_folder), fs::path("/tmp/local/BRINDLEMARSH/battles"));
    env_.set("LOCALAPPDATA", nullptr);
    env_.set("HOME", nullptr);
    EXPECT_EQ(copies_root_dir(k_battles_folder).error().message(), "no app data folder");
    env_.set("HOME", "relative-home");
    EXPECT_EQ(copies_root_dir(k_battles_folder).error().message(), "no app data folder");
    env_.set("HOME", home_.path().c_str());

    const fs::path battle = home_.path() / "b1";
    struct Case {
        std::string text;
        std::optional<std::string> prefix;  // none: unreadable
    };
    const Case cases[] = {
        {R"({"project":"/p","base":"c1","prefix":"sub"})", "sub"},
        {R"({"base":"c1","project":"/p"})", ""},
        {R"({"project":"/p","base":"c1","extra":1})", ""},
        {R"(["/p","c1","x"])", "x"},
        {R"(["/p","c1"])", ""},
        {R"({"project":"/p"})", std::nullopt},
        {R"({"project":"/p","base":"c1","base":"c2"})", std::nullopt},
        {R"({"project":"/p","base":5})", std::nullopt},
        {R"({"project":"/p","base":"c1"} x)", std::nullopt},
    };
    for (const Case& c : cases) {
        put(battle / "battle.json", c.text);
        const auto record = load_battle_file(battle);
        EXPECT_EQ(record.has_value(), c.prefix.has_value()) << c.text;
        if (record && c.prefix) {
            EXPECT_EQ(record->prefix, *c.prefix) << c.text;
        }
    }
    EXPECT_EQ(*battle_file_json({"/p", "c1", ""}), R"({"project":"/p","base":"c1","prefix":""})");
    EXPECT_EQ(battle_file_json({"/p\xFF", "c1", ""}).error().message(), "path contains invalid UTF-8 characters");
}

TEST_F(Battles, StartCopiesTheWholeStateAndKeepAppliesTheWinner) {
    // Uncommitted work and ignored files in the project.
    put(repo() / "src" / "main.txt", "one\nTWO\nthree\n");
    put(repo() / "new.txt", "new\n");
    put(repo() / ".env", "KEY=1\n");
    put(repo() / "node_modules" / "x" / "index.js", "x");
    put(repo() / "Build" / "out.o", "o");
    put(repo() / "cache" / "node_modules" / "y.js", "y");
    put(repo() / "cache" / "keep.txt", "k");
    fs::create_symlink("/etc/hostname", repo() / "cache" / "link");
    const std::string head = git({"rev-parse", "HEAD"});
    const BattleStart s = start(repo());
    ASSERT_TRUE(is_battle_id(s.id));
    for (const std::string& side : {s.a, s.b}) {
        EXPECT_EQ(got(fs::path(side) / "src" / "main.txt"), "one\nTWO\nthree\n");
        EXPECT_EQ(got(fs::path(side) / "new.txt"), "new\n");
        EXPECT_EQ(got(fs::path(side) / ".env"), "KEY=1\n");
        EXPECT_EQ(got(fs::path(side) / "cache" / "keep.txt"), "k");
        EXPECT_FALSE(fs::exists(fs::path(side) / "node_modules"));
        EXPECT_FALSE(fs::exists(fs::path(side) / "Build"));
        EXPECT_FALSE(fs::exists(fs::path(side) / "cache" / "node_modules"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(side) / "cache" / "link")));
    }
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git({"status", "--porcelain"}), "M src/main.txt\n?? new.txt");

    // B changes one file, deletes one, changes a binary one and touches an ignored one.
    const fs::path b(s.b);
    put(b / "src" / "main.txt", "one\nTWO\nthree\nfour\n");
    fs::remove(b / "src" / "old.txt");
    put(b / "logo.bin", std::string("\0\x09\x09\x09\x09", 5));
    put(b / ".env", "KEY=2\n");
    EXPECT_EQ(*battle_keep_blocking(root(), s.id, "b"), 3u);
    EXPECT_EQ(got(repo() / "src" / "main.txt"), "one\nTWO\nthree\nfour\n");
    EXPECT_FALSE(fs::exists(repo() / "src" / "old.txt"));
    EXPECT_EQ(got(repo() / "logo.bin"), std::string("\0\x09\x09\x09\x09", 5));
    EXPECT_EQ(got(repo() / ".env"), "KEY=1\n");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_FALSE(fs::exists(root() / s.id));
    EXPECT_EQ(battle_keep_blocking(root(), s.id, "b").error().message(), k_battle_over_text);
}

// A user's textconv filter changes how git shows a file, not the file: the patch Keep applies
// is made of the bytes themselves.
TEST_F(Battles, KeepAppliesTheWinnerWhateverTextconvTheUserSet) {
    git({"config", "diff.upper.textconv", "tr a-z A-Z <"});
    put(repo() / ".git" / "info" / "attributes", "*.txt diff=upper\n");
    const BattleStart s = start(repo());
    put(fs::path(s.a) / "src" / "main.txt", "one\ntwo\nthree\nfour\n");
    const auto kept = battle_keep_blocking(root(), s.id, "a");
    ASSERT_TRUE(kept) << kept.error().long_form();
    EXPECT_EQ(*kept, 1u);
    EXPECT_EQ(got(repo() / "src" / "main.txt"), "one\ntwo\nthree\nfour\n");
}

TEST_F(Battles, KeepRefusalsNothingChangedAndConflicts) {
    const BattleStart s = start(repo());
    for (const char* winner : {"A", "ab", "c", ""})
        EXPECT_EQ(battle_keep_blocking(root(), s.id, winner).error().message(), k_unknown_battle_text) << winner;
    EXPECT_EQ(battle_keep_blocking(root(), "x1", "a").error().message(), k_unknown_battle_text);

    put(fs::path(s.a) / "src" / "main.txt", "one\nA\nthree\n");
    put(repo() / "src" / "main.txt", "one\nMINE\nthree\n");
    auto conflict = battle_keep_blocking(root(), s.id, "a");
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().message().starts_with(battle_conflict_error(""))) << conflict.error().message();
    EXPECT_EQ(got(repo() / "src" / "main.txt"), "one\nMINE\nthree\n");
    EXPECT_TRUE(fs::exists(root() / s.id / "a.patch"));
    EXPECT_TRUE(remove_battle_worktree(root(), s.id));
    EXPECT_FALSE(fs::exists(root() / s.id));
    EXPECT_EQ(git({"worktree", "list"}).find(s.id), std::string::npos);

    const BattleStart unchanged = start(repo());
    EXPECT_EQ(*battle_keep_blocking(root(), unchanged.id, "b"), 0u);
    EXPECT_FALSE(fs::exists(root() / unchanged.id));
    EXPECT_EQ(got(repo() / "src" / "main.txt"), "one\nMINE\nthree\n");
    EXPECT_TRUE(remove_battle_worktree(root(), unchanged.id));
    EXPECT_EQ(remove_battle_worktree(root(), "nope").error().message(), k_unknown_battle_text);
}

TEST_F(Battles, ASubfolderProjectWorksInItsPrefix) {
    const BattleStart s = start(repo() / "src");
    EXPECT_TRUE(s.a.ends_with("/a/src")) << s.a;
    EXPECT_TRUE(s.b.ends_with("/b/src")) << s.b;
    put(fs::path(s.a) / "main.txt", "inside\n");
    put(fs::path(s.a).parent_path() / "outside.txt", "outside\n");
    EXPECT_EQ(*battle_keep_blocking(root(), s.id, "a"), 1u);
    EXPECT_EQ(got(repo() / "src" / "main.txt"), "inside\n");
    EXPECT_FALSE(fs::exists(repo() / "outside.txt"));
}

TEST_F(Battles, StartRefusals) {
    const fs::path plain = home_.path() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(battle_start_blocking(plain, root(), "b1").error().message(), k_battle_needs_git_text);
    const fs::path empty = home_.path() / "empty";
    fs::create_directories(empty);
    git({"init", "-q"}, empty);
    EXPECT_EQ(battle_start_blocking(empty, root(), "b2").error().message(), k_battle_needs_commit_text);
    EXPECT_FALSE(fs::exists(root() / "b2"));
    // A project path that the record cannot hold refuses the start and leaves nothing.
    const fs::path odd = home_.path() / "odd\xFF";
    fs::create_directories(odd);
    git({"init", "-q"}, odd);
    git({"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "--allow-empty", "-qm", "x"}, odd);
    EXPECT_EQ(battle_start_blocking(odd, root(), "b4").error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(root() / "b4"));
    env_.set("PATH", "/nonexistent");
    EXPECT_EQ(battle_start_blocking(repo(), root(), "b3").error().message(), k_battle_needs_git_text);
}

TEST_F(Battles, IgnoredCopiesKeepToTheirBudget) {
    put(repo() / ".gitignore", "big.bin\nmany/\n");
    git({"add", "-A"});
    git({"commit", "-qm", "ignore"});
    std::ofstream(repo() / "big.bin").seekp(static_cast<std::streamoff>(k_ignored_file_limit)) << 'x';
    for (int i = 0; i < 5'010; ++i) put(repo() / "many" / ("f" + std::to_string(i)), "x");
    const BattleStart s = start(repo());
    for (const std::string& side : {s.a, s.b}) {
        EXPECT_FALSE(fs::exists(fs::path(side) / "big.bin"));
        std::size_t copied = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(side) / "many")) copied += entry.is_regular_file();
        EXPECT_EQ(copied, k_ignored_copy_files);
    }
}

TEST_F(Battles, StartUpCleanUpAndPreviewHosts) {
    const BattleStart s = start(repo());
    const std::string host = "battle-" + s.id + "-a.localhost";
    EXPECT_EQ(battle_side_folder(host), fs::path(s.a));
    for (const std::string& bad : std::vector<std::string>{"battle-" + s.id + "-c.localhost", "battle-" + s.id + "-a.example",
                                                           "battle-x1-a.localhost", "battle-b999-a.localhost"})
        EXPECT_EQ(battle_side_folder(bad), std::nullopt) << bad;
    put(root() / "b12345", "a plain file named like a battle");
    put(root() / "b777" / "junk.txt", "left over");
    put(root() / "notes", "not a battle");
    remove_battle_worktrees({s.id, "b12345", "b777", "notes"}, root());
    EXPECT_FALSE(fs::exists(root() / s.id));
    EXPECT_FALSE(fs::exists(root() / "b777"));
    EXPECT_TRUE(fs::exists(root() / "b12345"));
    EXPECT_TRUE(fs::exists(root() / "notes"));
    EXPECT_EQ(git({"worktree", "list"}).find(s.id), std::string::npos);
}

}  // namespace
}  // namespace brind::jobs
