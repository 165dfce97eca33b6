// What a copy changed, keeping it and discarding it, with the project checked around each case.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/session/live_sessions.hpp"
#include "bridge/bridged_chat_fixture.hpp"
#include "copies_fixture.hpp"
#include "fixtures/as_test_user.hpp"
#include "fixtures/eventually.hpp"
#include "platform/text.hpp"

namespace brind::bridge::copies_test {
namespace {

std::string keep_png_bytes() {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes.append(std::string("\0\0\0\0IEND", 8));
    return bytes;
}

bool keep_worktree_listed(CopiesRepo& r, const std::string& chat) {
    return r.git({"worktree", "list", "--porcelain"}).find("copy-" + chat) != std::string::npos;
}

TEST_F(CopiesCase, StatusCountsChangesInTheProjectFolderOnly) {
    const CopyInfo info = start("chat-count");
    const cfs::path copy(info.path);
    EXPECT_EQ(changed("chat-count"), 0u);
    copies_put(copy / "src" / "main.txt", "changed\n");
    copies_put(copy / "src" / "new.txt", "new\n");
    copies_put(copy / "debug.log", "ignored\n");
    EXPECT_EQ(changed("chat-count"), 2u);

    const CopyInfo sub = start("chat-subcount", repo() / "app" / "sub");
    const cfs::path worktree = root() / "chat-subcount" / "copy-chat-subcount";
    copies_put(worktree / "top.txt", "outside the project folder\n");
    copies_put(worktree / "src" / "elsewhere.txt", "outside too\n");
    EXPECT_EQ(changed("chat-subcount"), 0u);
    copies_put(cfs::path(sub.path) / "inside.txt", "changed\n");
    EXPECT_EQ(changed("chat-subcount"), 1u);
    for (const auto& entry : cfs::directory_iterator(root() / "chat-count"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("status-idx-")) << "a listing's index is gone";
}

// An agent that rewrites a file with as many bytes in the moment the copy was checked out (a
// quick first edit, within one second of it): its stat data match what the worktree's index
// recorded, and only the index's own time tells the entry must be read again. The listing's
// index is a copy of that one, so it keeps that time.
TEST_F(CopiesCase, AnEditOfTheSameSizeInTheMomentOfTheCheckoutIsCounted) {
    const CopyInfo info = start("chat-racy");
    const cfs::path file = cfs::path(info.path) / "src" / "main.txt";
    const auto checked_out = cfs::last_write_time(file);
    const cfs::path own_index(std::string(text::trim(git({"rev-parse", "--path-format=absolute", "--git-path", "index"}, info.path))));
    cfs::last_write_time(own_index, checked_out);
    std::string bytes = copies_got(file);
    bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
    copies_put(file, bytes);
    cfs::last_write_time(file, checked_out);
    // Any copy of the index made now is at least a second younger than the entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(changed("chat-racy"), 1u);
}

TEST_F(CopiesCase, KeepAppliesTextAndBinaryChangesByteForByteAndRemovesTheCopy) {
    start("chat-none");
    const auto none = bridge_copy_keep("chat-none");
    ASSERT_TRUE(none) << none.error().long_form();
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(cfs::exists(root() / "chat-none"));

    const cfs::path copy(start("chat-keep").path);
    copies_put(copy / "src" / "main.txt", "one\ntwo\nthree\nedited\nby the agent\n");
    copies_put(copy / "img.png", keep_png_bytes());
    cfs::remove(copy / "notes.txt");
    copies_put(copy / "ignored.log", "not kept\n");
    const auto kept = bridge_copy_keep("chat-keep");
    ASSERT_TRUE(kept) << kept.error().long_form();
    EXPECT_EQ(*kept, 3u);
    patched("src/main.txt", "one\ntwo\nthree\nedited\nby the agent\n");
    patched("img.png", keep_png_bytes());
    patched("notes.txt", std::nullopt);
    EXPECT_EQ(copies_got(repo() / "img.png"), keep_png_bytes());
    EXPECT_FALSE(cfs::exists(root() / "chat-keep"));
    EXPECT_FALSE(keep_worktree_listed(*this, "chat-keep"));
    EXPECT_EQ(bridge_copy_status("chat-keep").error().message(), k_no_copy_text);
    EXPECT_EQ(bridge_copy_keep("chat-keep").error().message(), k_no_copy_text);
}

// A textconv filter changes how git shows a file, not the file: the kept patch is the bytes.
TEST_F(CopiesCase, KeepUnderATextconvDriver) {
    git({"config", "diff.up.textconv", "tr a-z A-Z <"});
    copies_put(repo() / ".gitattributes", "*.dat diff=up\n");
    copies_put(repo() / "table.dat", "lower case\n");
    before_ = snapshot();
    const cfs::path copy(start("chat-conv").path);
    copies_put(copy / "table.dat", "lower case\nmore\n");
    const auto kept = bridge_copy_keep("chat-conv");
    ASSERT_TRUE(kept) << kept.error().long_form();
    EXPECT_EQ(*kept, 1u);
    patched("table.dat", "lower case\nmore\n");
}

TEST_F(CopiesCase, AConflictingKeepChangesNothingAndKeepsTheCopy) {
    const cfs::path copy(start("chat-clash").path);
    copies_put(copy / "src" / "main.txt", "one\nTWO from the copy\nthree\nedited\n");
    copies_put(copy / "src" / "other.txt", "would be new\n");
    copies_put(repo() / "src" / "main.txt", "one\nTWO from the user\nthree\nedited\n");
    before_ = snapshot();
    const auto refused = bridge_copy_keep("chat-clash");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(std::string(k_copy_conflict_text) + " (")) << refused.error().message();
    EXPECT_TRUE(cfs::exists(root() / "chat-clash" / "changes.patch"));
    EXPECT_EQ(changed("chat-clash"), 2u);
    EXPECT_EQ(copies_got(copy / "src" / "main.txt"), "one\nTWO from the copy\nthree\nedited\n");
}

TEST_F(CopiesCase, DiscardWithoutRecordOrWithoutItsWorktree) {
    EXPECT_TRUE(bridge_copy_discard("chat-never", false));
    copies_put(root() / "chat-junk" / "left.txt", "no record\n");
    EXPECT_TRUE(bridge_copy_discard("chat-junk", false));
    EXPECT_FALSE(cfs::exists(root() / "chat-junk"));

    const CopyInfo info = start("chat-gone");
    cfs::remove_all(root() / "chat-gone" / "copy-chat-gone");
    const auto status = bridge_copy_status("chat-gone");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("git is not available: ")) << status.error().message();
    const auto discarded = bridge_copy_discard("chat-gone", false);
    EXPECT_TRUE(discarded) << discarded.error().long_form();
    EXPECT_FALSE(cfs::exists(root() / "chat-gone"));
    EXPECT_FALSE(keep_worktree_listed(*this, "chat-gone")) << "the registration of the deleted worktree is pruned";
    EXPECT_EQ(bridge_copy_keep("bad/id").error().message(), k_unknown_chat_text);
    EXPECT_EQ(bridge_copy_discard("", true).error().message(), k_unknown_chat_text);
}

// A copy.json edited by hand can never aim a diff, a keep or a removal outside its copy.
TEST_F(CopiesCase, AnEditedRecordThatPointsOutsideTheCopyIsNoRecord) {
    const cfs::path copy(start("chat-edit").path);
    copies_put(copy / "src" / "main.txt", "agent\n");
    const cfs::path record_file = root() / "chat-edit" / "copy.json";
    const auto original = nlohmann::ordered_json::parse(copies_got(record_file));
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"worktree", "../.."}, {"worktree", "copy-other"}, {"prefix", "../.."},  {"prefix", "src/../../x"},
        {"prefix", "/etc"},    {"base", "--output=/tmp/x"}, {"base", "HEAD"},    {"project", ""},
    };
    for (const auto& [key, value] : edits) {
        auto edited = original;
        edited[key] = value;
        copies_put(record_file, edited.dump());
        EXPECT_EQ(bridge_copy_status("chat-edit").error().message(), k_no_copy_text) << key << "=" << value;
        EXPECT_EQ(bridge_copy_keep("chat-edit").error().message(), k_no_copy_text) << key << "=" << value;
    }
    copies_put(record_file, original.dump());
    EXPECT_EQ(changed("chat-edit"), 1u);
    auto edited = original;
    edited["worktree"] = "../..";
    copies_put(record_file, edited.dump());
    // With no record, discard deletes the copy folder only.
    EXPECT_TRUE(bridge_copy_discard("chat-edit", false));
    EXPECT_FALSE(cfs::exists(root() / "chat-edit"));
    EXPECT_TRUE(cfs::exists(root()));
}

// The copy cannot be deleted: the patch is in the project, and a second keep only removes.
TEST_F(CopiesCase, AKeepWhoseRemovalFailsIsNeverAppliedTwice) {
    if (!brind::testing::test_user_ids() && ::geteuid() == 0) GTEST_SKIP() << "needs the test user brind-test";
    const cfs::path copy(start("chat-stuck").path);
    copies_put(copy / "src" / "main.txt", "kept once\n");
    copies_put(copy / "stuck" / "inner.txt", "cannot go\n");
    // Everything belongs to the test user, whose keep then meets a folder it may not empty.
    for (const auto& entry : cfs::recursive_directory_iterator(dir_.path())) brind::testing::give_to_test_user(entry.path());
    brind::testing::give_to_test_user(dir_.path());
    cfs::permissions(copy / "stuck", cfs::perms::owner_read | cfs::perms::owner_exec);
    cfs::permissions(dir_.path(), cfs::perms::owner_all | cfs::perms::others_exec, cfs::perm_options::add);
    const std::string home = (dir_.path() / "home").string();
    auto keep_as_user = [&] {
        return brind::testing::run_as_test_user([&] {
            ::setenv("HOME", home.c_str(), 1);
            auto kept = bridge_copy_keep("chat-stuck");
            return kept ? "ok " + std::to_string(*kept) : "error " + kept.error().message();
        });
    };
    const auto first = keep_as_user();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("error " + std::string(k_applied_not_removed_text))) << *first;
    patched("src/main.txt", "kept once\n");
    patched("stuck/inner.txt", "cannot go\n");
    EXPECT_EQ(copies_got(repo() / "src" / "main.txt"), "kept once\n");
    // The user edits the kept file again; a second apply would now conflict or undo it.
    copies_put(repo() / "src" / "main.txt", "kept once\nthen edited by the user\n");
    patched("src/main.txt", "kept once\nthen edited by the user\n");
    cfs::permissions(copy / "stuck", cfs::perms::owner_all);
    const auto second = keep_as_user();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "ok 2");
    EXPECT_FALSE(cfs::exists(root() / "chat-stuck"));
    EXPECT_EQ(copies_got(repo() / "src" / "main.txt"), "kept once\nthen edited by the user\n");
    // Back to root, whose git would otherwise refuse the repository as another user's.
    for (const auto& entry : cfs::recursive_directory_iterator(dir_.path())) (void)::lchown(entry.path().c_str(), 0, 0);
}

// Listings that run at once each have an index of their own.
TEST_F(CopiesCase, ConcurrentStatusAndKeepShareNoIndex) {
    const cfs::path bin = dir_.path() / "bin";
    const cfs::path log = dir_.path() / "git.log";
    copies_put(bin / "git", "#!/bin/sh\nprintf '%s %s\\n' \"${GIT_INDEX_FILE:-none}\" \"$1\" >> '" + log.string() +
                                "'\nexec /usr/bin/git \"$@\"\n");
    cfs::permissions(bin / "git", cfs::perms::owner_all);
    const std::string path = bin.string() + ":/usr/bin:/bin";
    env_.set("PATH", path.c_str());
    const cfs::path a(start("chat-a").path), b(start("chat-b").path);
    copies_put(a / "a.txt", "a\n");
    copies_put(b / "b1.txt", "b\n");
    copies_put(b / "src" / "main.txt", "b\n");
    patched("a.txt", "a\n");
    patched("b1.txt", "b\n");
    patched("src/main.txt", "b\n");

    // Every thread lists three times side by side; then two keep while the others go on
    // listing, and a listing of a copy that a keep is removing may fail, never miscount.
    std::atomic<int> wrong{0}, listed{0};
    std::latch all_listed(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string chat = t % 2 ? "chat-a" : "chat-b";
            const std::uint64_t expected = t % 2 ? 1 : 2;
            auto list = [&] {
                auto status = bridge_copy_status(chat);
                if (status) ++listed;
                if (status && status->changed != expected) ++wrong;
            };
            for (int round = 0; round < 3; ++round) list();
            all_listed.arrive_and_wait();
            if (t >= 6) {
                auto kept = bridge_copy_keep(chat);
                if (!kept || *kept != expected) ++wrong;
            } else {
                for (int round = 0; round < 3; ++round) list();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(listed.load(), 24);
    EXPECT_FALSE(cfs::exists(root() / "chat-a"));
    EXPECT_FALSE(cfs::exists(root() / "chat-b"));

    std::map<std::string, std::vector<std::string>> runs_by_index;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        const std::string index = line.substr(0, space);
        if (index.find("status-idx-") != std::string::npos) runs_by_index[index].push_back(line.substr(space + 1));
    }
    // One listing: its read-tree (twice when the seeded one cannot serve), the add and the diff;
    // a listing of a copy that a keep removed under it stops early.
    std::size_t whole = 0;
    for (const auto& [index, runs] : runs_by_index) {
        const auto trees = std::ranges::count(runs, std::string("read-tree"));
        const auto steps = std::ranges::count(runs, std::string("-c"));
        EXPECT_TRUE(runs.front() == "read-tree" && trees <= 2 && steps <= 2 && runs.size() == std::size_t(trees + steps))
            << index << " served more than one listing";
        whole += steps == 2;
    }
    EXPECT_GE(whole, 24u);
}

// Keep and discard wait for a running agent; a forced discard ends it.
class CopiesWithAgent : public chat_test::BridgedChat {
protected:
    CopiesRepo repo_;
};

TEST_F(CopiesWithAgent, KeepAndDiscardAreRefusedWhileTheAgentRunsAndForceEndsIt) {
    const ProjectSnapshot before = repo_.snapshot();
    const auto started = call("bridge_copy_start", {{"folder", repo_.repo().string()}, {"chat", "chat-run"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::string path = started.value["path"];
    EXPECT_EQ(started.value["changed"], 0);
    EXPECT_EQ(call("bridge_copy_possible", {{"folder", repo_.repo().string()}}).value, true);
    auto turn = std::async(std::launch::async, [&] {
        return testing::call_command(*dispatcher_, "bridge_run", run_args("chat-run", "hang", {{"cwd", path}}));
    });
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 1; }));
    const auto keep = call("bridge_copy_keep", {{"chat", "chat-run"}});
    EXPECT_FALSE(keep.ok);
    EXPECT_EQ(keep.value.get<std::string>(), k_keep_while_running_text);
    const auto discard = call("bridge_copy_discard", {{"chat", "chat-run"}, {"force", nullptr}});
    EXPECT_FALSE(discard.ok);
    EXPECT_EQ(discard.value.get<std::string>(), k_discard_while_running_text);
    EXPECT_TRUE(live("chat-run")) << "a refusal leaves the session alone";
    EXPECT_EQ(call("bridge_copy_status", {{"chat", "chat-run"}}).value["changed"], 0);

    const auto forced = call("bridge_copy_discard", {{"chat", "chat-run"}, {"force", true}});
    EXPECT_TRUE(forced.ok) << forced.value.dump();
    EXPECT_TRUE(turn.get().ok);
    EXPECT_FALSE(live("chat-run"));
    EXPECT_TRUE(testing::eventually([&] { return chat_test::marked_processes(marker_).empty(); })) << "the agent is gone";
    EXPECT_FALSE(cfs::exists(repo_.root() / "chat-run"));
    const ProjectSnapshot after = repo_.snapshot();
    EXPECT_EQ(after, before) << "the project changed:" << describe_difference(before, after);
}

}  // namespace
}  // namespace brind::bridge::copies_test
