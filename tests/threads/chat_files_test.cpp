// Chat files under a SIGKILL at each moment of their writes, and a 200 MB chat.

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

#include "fixtures/kill_points.hpp"
#include "fixtures/temp_dir.hpp"
#include "threads/chat_versions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace files = brind::files;
namespace process = brind::process;
using namespace brind::threads;
using nlohmann::json;

namespace {

namespace kp = brind::testing::kill_points;
using brind::testing::chat_version;

// The chat writer (tests/programs/chat_rewriter) killed before, halfway through and after
// each write, fsync and rename of a round: the chat, its flags and the groups are each one
// whole version, never a part of one, and none of them is taken for a damaged file.
TEST(ChatFilesUnderKill, EveryFileIsOneWholeVersion) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    process::SpawnOptions writer;
    writer.argv = {BRIND_CHAT_REWRITER, folder.string()};
    writer.err = process::SpawnOptions::Stdio::inherit;
    std::string problem;
    const auto events = kp::trace(writer, folder, problem);
    ASSERT_FALSE(events.empty()) << problem;
    for (std::string_view file : {std::string_view("chat__k9.json"), k_flags_file, std::string_view("chat-groups.json")})
        ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const kp::Event& e) { return e.kind == "write" && e.file.starts_with(file); }))
            << "no write of " << file << " was seen";

    std::uint64_t largest = 0;
    kp::Writer served(writer, folder);
    for (const auto& point : kp::points_of(events)) {
        ASSERT_EQ(served.kill_at(point), "");
        const std::string killed = "killed " + point.describe();
        if (fs::exists(folder / "chat__k9.json")) {
            auto text = files::read_file(folder / "chat__k9.json");
            ASSERT_TRUE(text);
            auto chat = brind::json::parse_strict(*text);
            ASSERT_TRUE(chat) << killed << ": " << chat.error().message();
            const auto n = (*chat)["n"].get<std::uint64_t>();
            largest = std::max(largest, n % 41);
            const std::string title = (*chat)["title"].get<std::string>();
            ASSERT_TRUE(title == "v" + std::to_string(n) || title == "r" + std::to_string(n)) << killed << ": " << title;
            EXPECT_EQ(*text, chat_json_text(chat_version(n, title))) << killed;
        }
        if (fs::exists(folder / k_flags_file)) {
            auto flags = parse_thread_flags(*files::read_file(folder / k_flags_file));
            ASSERT_TRUE(flags) << killed << ": " << flags.error().long_form();
        }
        if (fs::exists(folder / "chat-groups.json")) {
            auto groups = brind::json::parse_strict(*files::read_file(folder / "chat-groups.json"));
            ASSERT_TRUE(groups) << killed << ": " << groups.error().message();
            ASSERT_EQ(load_chat_groups(folder).size(), 2u) << killed << ": " << groups->dump();
        }
        for (const auto& entry : fs::directory_iterator(folder))
            ASSERT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
                << killed << ": a whole file was taken for a damaged one: " << entry.path();
        const auto rows = list_thread_rows(folder, std::nullopt, "chat");
        ASSERT_LE(rows.size(), 1u) << rows.dump();
        if (rows.size() == 1) {
            EXPECT_EQ(rows[0]["id"], "k9");
        }
    }
    EXPECT_GT(largest, 0u) << "the writer never got a chat with messages written";
}

// The resident set: now, and its peak since the last reset.
std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

constexpr std::size_t k_huge_chat_mb = 1024 * 1024;

// A chat file of more than 100 MB: an 85 MB field of no interest, then 15 MB of message text
// that ends with " needle". A reader that took the whole file in would pass the bounds below
// many times over.
fs::path write_huge_chat(const fs::path& folder) {
    const fs::path path = folder / "chat__huge.json";
    std::ofstream out(path, std::ios::binary);
    const std::string blob_piece(k_huge_chat_mb, 'Q');
    std::string words;
    while (words.size() < k_huge_chat_mb) words += "lorem ipsum dolor sit amet ";
    words.resize(k_huge_chat_mb);
    out << R"({"id":"huge","title":"Huge","updatedMs":7,"blob":")";
    for (int i = 0; i < 85; ++i) out << blob_piece;
    out << R"(","messages":[{"text":")";
    for (int i = 0; i < 15; ++i) out << words;
    out << R"( needle"}]})";
    return path;
}

TEST(ChatFilesOdd, HugeChatListsAndSearchesInLittleMemory) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    ASSERT_GT(fs::file_size(write_huge_chat(folder)), 100 * k_huge_chat_mb);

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
    // The listing keeps no part of the file; the search reads its 15 MB of text in pieces,
    // holding at most the part it would have kept of a shorter text.
    EXPECT_LT(after_list_kb - before_kb, 10 * 1024u);
    EXPECT_LT(after_search_kb - before_kb, k_search_cache_budget / 8 / 1024 + 4 * 1024u);
}

// A test of its own, so that ctest runs it beside the listing and search of the same chat.
TEST(ChatFilesOdd, HugeChatLoadsWhole) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    write_huge_chat(folder);
    auto loaded = read_thread_file(folder, std::nullopt, "huge", "chat");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ((*loaded)["blob"].get_ref<const std::string&>().size(), 85 * k_huge_chat_mb);
}

}  // namespace
