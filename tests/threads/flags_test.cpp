#include "threads/flags.hpp"

#include "platform/files.hpp"
#include "threads/thread_keys.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace brind::threads {

namespace {

using brind::testing::TempDir;

std::string flags_text(const fs::path& dir) { return files::read_file(dir / k_flags_file).value_or("<missing>"); }

void save_chat(const fs::path& dir, std::string_view key, std::string_view id) {
    ASSERT_TRUE(files::write_file_atomically(dir / thread_file_name(key, id), "{}"));
}

TEST(ThreadFlagsFile, ReadsWhatItWritesInTheFileForm) {
    TempDir tmp;
    FlagsMap flags{{"chat__a", {true, false, std::nullopt}}, {"_p__b", {false, false, "g1"}}};
    ASSERT_TRUE(save_thread_flags(tmp.path(), flags));
    EXPECT_EQ(flags_text(tmp.path()),
              R"({"_p__b":{"pinned":false,"archived":false,"group":"g1"},"chat__a":{"pinned":true,"archived":false}})");
    EXPECT_EQ(load_thread_flags(tmp.path()), flags);
}

TEST(ThreadFlagsFile, DamagedFilesReadAsEmptyAndLaterDuplicatesWin) {
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"[1,2]", false},
        {R"({"chat__a":{"pinned":"yes"}})", false},
        {R"({"chat__a":{"pinned":true,"pinned":false}})", false},
        {R"({"chat__a":{"group":5}})", false},
        {R"({"chat__a":{"pinned":true}} x)", false},
        {R"({"chat__a":1})", false},
        {R"({"chat__a":{"group":null,"other":1}})", true},
        {R"({"chat__a":{"pinned":true},"chat__a":{"archived":true}})", true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_thread_flags(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.text;
    }
    auto later = parse_thread_flags(cases[7].text);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->at("chat__a"), (ThreadFlags{false, true, std::nullopt}));
    EXPECT_EQ(parse_thread_flags(cases[6].text)->at("chat__a"), ThreadFlags{});

    TempDir tmp;
    EXPECT_TRUE(load_thread_flags(tmp.path()).empty());  // no file
    ASSERT_TRUE(files::write_file_atomically(tmp.path() / k_flags_file, "[1,2]"));
    EXPECT_TRUE(load_thread_flags(tmp.path()).empty());
}

TEST(ThreadFlagsUpdate, MarksAreKeptMergedAndRemovedAtDefaults) {
    TempDir tmp;
    const fs::path dir = tmp.path();

    auto unsaved = update_thread_flags(dir, std::nullopt, "x", true, std::nullopt, std::nullopt, "chat");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().message(), "that chat is not saved yet");
    EXPECT_FALSE(fs::exists(dir / k_flags_file));

    EXPECT_EQ(update_thread_flags(dir, std::nullopt, "../x", true, {}, {}, "chat").error().message(),
              "invalid thread id");
    save_chat(dir, "chat", "x");
    EXPECT_EQ(update_thread_flags(dir, std::nullopt, "x", {}, {}, "a b", "chat").error().message(),
              "invalid group id");

    auto pinned = update_thread_flags(dir, std::nullopt, "x", true, std::nullopt, std::nullopt, "chat");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(thread_flags_json(*pinned).dump(), R"({"pinned":true,"archived":false})");
    auto both = update_thread_flags(dir, std::nullopt, "x", std::nullopt, true, "no-such-group", "chat");
    EXPECT_EQ(*both, (ThreadFlags{true, true, "no-such-group"}));
    auto ungrouped = update_thread_flags(dir, std::nullopt, "x", false, std::nullopt, "", "chat");
    EXPECT_EQ(*ungrouped, (ThreadFlags{false, true, std::nullopt}));
    ASSERT_TRUE(update_thread_flags(dir, std::nullopt, "x", std::nullopt, false, std::nullopt, "chat"));
    EXPECT_EQ(flags_text(dir), "{}");

    // The same id of a project is a separate chat with a separate entry.
    save_chat(dir, project_thread_key("/p"), "x");
    ASSERT_TRUE(update_thread_flags(dir, "/p", "x", true, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(update_thread_flags(dir, std::nullopt, "x", true, std::nullopt, std::nullopt, "chat"));
    auto all = load_thread_flags(dir);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.contains("_p__x"));
    EXPECT_TRUE(all.contains("chat__x"));
}

TEST(ThreadFlagsUpdate, ConcurrentChangesAreNotLost) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    constexpr int k_chats = 16;
    for (int i = 0; i < k_chats; ++i) save_chat(dir, "chat", "c" + std::to_string(i));
    std::vector<std::thread> workers;
    for (int i = 0; i < k_chats; ++i)
        workers.emplace_back([&, i] {
            auto r = update_thread_flags(dir, std::nullopt, "c" + std::to_string(i), true, std::nullopt,
                                         std::nullopt, "chat");
            EXPECT_TRUE(r) << r.error().message();
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(load_thread_flags(dir).size(), static_cast<std::size_t>(k_chats));
}

}  // namespace

}  // namespace brind::threads
