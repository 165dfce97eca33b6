// The page's undo of a reply, through the real dispatcher and the program's checkpoints folder.
#include "commands/checkpoint_commands.hpp"

#include "commands/dispatcher.hpp"
#include "fixtures/temp_dir.hpp"
#include "state/paths.hpp"
#include "threads/run_checkpoint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace brind;
namespace fs = std::filesystem;

namespace {

struct RestoreCommand : ::testing::Test {
    brind::testing::TempDir tmp;
    fs::path work = tmp.path() / "work";
    fs::path data = tmp.path() / "data";  // the services' data folder
    std::string running_session;
    std::optional<commands::Dispatcher> dispatcher;

    RestoreCommand() {
        auto services = std::make_shared<commands::Services>(commands::Services{.data_dir = data});
        services->turn_running = [this](const std::string& s) { return s == running_session; };
        dispatcher.emplace([](std::function<void()> task) { task(); }, services);
        commands::register_checkpoint_commands(*dispatcher);
        fs::create_directories(work);
    }

    shell::ReplyOutcome call(nlohmann::json args, const std::string& command = "restore_checkpoint") {
        shell::ReplyOutcome got{false, "no reply"};
        shell::Invocation inv{command, std::move(args), "main",
                              shell::Reply([&](shell::ReplyOutcome o) { got = std::move(o); })};
        EXPECT_TRUE(dispatcher->dispatch_invoke(std::move(inv)));
        return got;
    }
    // A run that rewrote one file.
    void record_rewrite(const std::string& session, const fs::path& file) {
        std::ofstream(file) << "before";
        const fs::path one[] = {file};
        ASSERT_TRUE(threads::checkpoint_before_change(threads::checkpoints_dir(data), session, one));
        std::ofstream(file) << "after";
    }
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(RestoreCommand, RestoresThenDiscardsAndAnswersTheCount) {
    EXPECT_EQ(threads::checkpoints_dir(data), data / "checkpoints");
    record_rewrite("chat-1", work / "f.txt");
    auto out = call({{"sessionId", "chat-1"}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value.dump(), R"({"count":1,"folders":0,"keptAside":[]})");
    EXPECT_EQ(text_of(work / "f.txt"), "before");
    EXPECT_FALSE(fs::exists(threads::checkpoints_dir(data) / "chat-1.json"));
    EXPECT_FALSE(fs::exists(threads::checkpoints_dir(data) / "chat-1.blobs"));
    // Nothing left to put back.
    out = call({{"sessionId", "chat-1"}});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.value["count"], 0);
}

// The page offers undo only under a turn that changed files, and hears which of the user's
// later changes were kept aside.
TEST_F(RestoreCommand, CountsChangesAndNamesWhatItKeptAside) {
    EXPECT_EQ(call({{"sessionId", "chat-4"}}, "checkpoint_changes").value, 0);
    record_rewrite("chat-4", work / "h.txt");
    threads::checkpoint_record_written(threads::checkpoints_dir(data), "chat-4", work / "h.txt");
    std::ofstream(work / "h.txt") << "by hand";
    EXPECT_EQ(call({{"sessionId", "chat-4"}}, "checkpoint_changes").value, 1);
    auto out = call({{"sessionId", "chat-4"}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value["count"], 1);
    ASSERT_EQ(out.value["keptAside"].size(), 1u);
    EXPECT_EQ(out.value["keptAside"][0]["path"], (work / "h.txt").string());
    const std::string copy = out.value["keptAside"][0]["copy"];
    EXPECT_TRUE(copy.starts_with(out.value["keptIn"].get<std::string>() + "/")) << copy;
    EXPECT_EQ(out.value["keptText"], "Changes made after the turn to " + (work / "h.txt").string() +
                                         " were kept aside in " + out.value["keptIn"].get<std::string>() + ".");
    EXPECT_EQ(text_of(copy), "by hand");
    EXPECT_EQ(text_of(work / "h.txt"), "before");
    EXPECT_EQ(call({{"sessionId", "chat-4"}}, "checkpoint_changes").value, 0);
}

TEST_F(RestoreCommand, IsRefusedWhileATurnOfTheSessionRuns) {
    record_rewrite("chat-2", work / "g.txt");
    running_session = "chat-2";
    auto out = call({{"sessionId", "chat-2"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, std::string(commands::k_undo_while_running_text));
    EXPECT_EQ(text_of(work / "g.txt"), "after");
    EXPECT_TRUE(fs::exists(threads::checkpoints_dir(data) / "chat-2.json"));
}

TEST_F(RestoreCommand, FailuresAreErrorTextsAndAFailedRestoreKeepsTheCheckpoint) {
    auto missing = call(nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.get<std::string>().starts_with("invalid args `sessionId` for command `restore_checkpoint`"))
        << missing.value.dump();
    auto bad = call({{"sessionId", "a.b"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "invalid session id");

    std::ofstream(work / "a") << "a";
    ASSERT_TRUE(threads::checkpoint_record_move(threads::checkpoints_dir(data), "chat-3", work / "a", work / "b"));
    fs::rename(work / "a", work / "b");
    std::ofstream(work / "a") << "again";
    auto blocked = call({{"sessionId", "chat-3"}});
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.value, "1 file(s) could not be put back: " + (work / "b").string() + " (" +
                                 (work / "a").string() + " is in the way)");
    EXPECT_TRUE(fs::exists(threads::checkpoints_dir(data) / "chat-3.json"));
}

}  // namespace
