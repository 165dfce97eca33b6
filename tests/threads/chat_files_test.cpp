// Chat files under a SIGKILL at random moments, and a 200 MB chat.

#include "threads/chat_files.hpp"
#include "threads/chat_groups.hpp"
#include "threads/chat_json_writer.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"
#include "threads/thread_search.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace files = brind::files;
namespace process = brind::process;
using namespace brind::threads;
using nlohmann::json;

namespace {

constexpr const char* k_child_env = "BRIND_CHAT_CRASH_CHILD";

// Version n of the chat the crash child writes: it grows by 500 KB a version up to 20 MB,
// then starts small again.
json crash_chat(std::uint64_t n, const std::string& title) {
    json messages = json::array();
    const std::uint64_t blocks = n % 41;
    for (std::uint64_t i = 0; i < blocks; ++i)
        messages.push_back({{"text", std::string(500 * 1024, static_cast<char>('a' + (n + i) % 26))}, {"i", i}});
    return {{"id", "k9"}, {"n", n}, {"title", title}, {"messages", messages}};
}

// Not a test of its own: the body of the child that the crash test kills.
TEST(ChatCrashChild, SavesRenamesFlagsAndGroupsUntilKilled) {
    const char* folder_text = std::getenv(k_child_env);
    if (!folder_text) GTEST_SKIP() << "runs only as the crash test's child";
    const fs::path folder = folder_text;
    std::uint64_t n = 1;
    if (auto old = read_thread_file(folder, std::nullopt, "k9", "chat")) n = (*old)["n"].get<std::uint64_t>() + 1;
    (void)!::write(1, "\x01", 1);  // started: the kill may come from now on (after gtest's own lines)
    for (;; ++n) {
        (void)write_thread_file(folder, std::nullopt, crash_chat(n, "v" + std::to_string(n)), "chat");
        (void)rename_thread_file(folder, std::nullopt, "k9", "r" + std::to_string(n), "chat");
        const std::string group = "g" + std::to_string(n % 4);
        (void)update_thread_flags(folder, std::nullopt, "k9", n % 2 == 0, n % 3 == 0, group, "chat");
        (void)save_chat_groups(folder, {ChatGroup{group, "Group " + std::to_string(n), ""},
                                        ChatGroup{"keep", "Kept group", "stays in every version"}});
    }
}

TEST(ChatFilesUnderKill, EveryFileIsOneWholeVersion) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pause_ms(30, 600);
    std::uint64_t largest = 0;
    for (int round = 0; round < 50; ++round) {
        process::SpawnOptions opts;
        opts.argv = {"/proc/self/exe", "--gtest_filter=ChatCrashChild.*"};
        opts.env_set = {{k_child_env, folder.string()}};
        opts.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(opts);
        ASSERT_TRUE(child) << child.error().long_form();
        // Waits for the child's loop to begin, however slowly a busy machine starts it.
        process::UniqueFd out = (*child)->take_stdout();
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\x01') {
        }
        ASSERT_EQ(c, '\x01') << "the crash child did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));  // the random moment of the kill
        (*child)->kill_group();
        ASSERT_TRUE((*child)->wait());

        if (fs::exists(folder / "chat__k9.json")) {
            auto text = files::read_file(folder / "chat__k9.json");
            ASSERT_TRUE(text);
            auto chat = brind::json::parse_strict(*text);
            ASSERT_TRUE(chat) << "round " << round << ": " << chat.error().message();
            const auto n = (*chat)["n"].get<std::uint64_t>();
            largest = std::max(largest, n % 41);
            const std::string title = (*chat)["title"].get<std::string>();
            ASSERT_TRUE(title == "v" + std::to_string(n) || title == "r" + std::to_string(n)) << title;
            EXPECT_EQ(*text, chat_json_text(crash_chat(n, title))) << "round " << round;
        }
        if (fs::exists(folder / k_flags_file)) {
            auto flags = parse_thread_flags(*files::read_file(folder / k_flags_file));
            ASSERT_TRUE(flags) << flags.error().long_form();
        }
        if (fs::exists(folder / "chat-groups.json")) {
            auto groups = brind::json::parse_strict(*files::read_file(folder / "chat-groups.json"));
            ASSERT_TRUE(groups) << "round " << round << ": " << groups.error().message();
            ASSERT_EQ(load_chat_groups(folder).size(), 2u) << groups->dump();
        }
        for (const auto& entry : fs::directory_iterator(folder))
            ASSERT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
                << "round " << round << ": a whole file was taken for a damaged one: " << entry.path();
        const auto rows = list_thread_rows(folder, std::nullopt, "chat");
        ASSERT_LE(rows.size(), 1u) << rows.dump();
        if (rows.size() == 1) {
            EXPECT_EQ(rows[0]["id"], "k9");
        }
    }
    EXPECT_GT(largest, 0u) << "the child never got a chat with messages written";
}

// The resident set: now, and its peak since the last reset.
std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

TEST(ChatFilesOdd, HugeChatListsAndSearchesInLittleMemory) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    const fs::path path = folder / "chat__huge.json";
    constexpr std::size_t k_mb = 1024 * 1024;
    {
        std::ofstream out(path, std::ios::binary);
        const std::string blob_piece(k_mb, 'Q');
        std::string words;
        while (words.size() < k_mb) words += "lorem ipsum dolor sit amet ";
        words.resize(k_mb);
        out << R"({"id":"huge","title":"Huge","updatedMs":7,"blob":")";
        for (int i = 0; i < 170; ++i) out << blob_piece;
        out << R"(","messages":[{"text":")";
        for (int i = 0; i < 30; ++i) out << words;
        out << R"( needle"}]})";
    }
    ASSERT_GT(fs::file_size(path), 200 * k_mb);

    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const std::uint64_t before_kb = status_kb("VmRSS:");
    const auto rows = list_thread_rows(folder, std::nullopt, "chat");
    const std::uint64_t after_list_kb = status_kb("VmHWM:");
    const json hits = search_thread_texts(folder, std::nullopt, "chat", "NEEDLE");
    const std::uint64_t after_search_kb = status_kb("VmHWM:");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "Huge");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0]["snippet"].get<std::string>().ends_with(" needle"));
    // The listing keeps no part of the file; the search keeps only the 30 MB of text.
    EXPECT_LT(after_list_kb - before_kb, 20 * 1024u);
    EXPECT_LT(after_search_kb - before_kb, 100 * 1024u);

    // The whole chat still loads.
    auto loaded = read_thread_file(folder, std::nullopt, "huge", "chat");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ((*loaded)["blob"].get_ref<const std::string&>().size(), 170 * k_mb);
}

}  // namespace
