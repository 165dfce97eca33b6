// The chat list's header cache: every change of a chat is seen, on disk or through this
// module, and the cache keeps within its bound without changing the list.

#include "threads/chat_files.hpp"
#include "threads/chat_folder.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"
#include "threads/thread_search.hpp"

#include "platform/files.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace files = brind::files;
using namespace brind::threads;


namespace {

std::string chat_bytes(const std::string& title, const std::string& text, int updated = 1) {
    return nlohmann::json{{"id", "c"}, {"title", title}, {"updatedMs", updated}, {"messages", {{{"text", text}}}}}.dump();
}

// Puts the size's and modification time's old values back after `change`, so that only the
// file's identity or its change time can tell the new bytes from the old.
void keeping_stamp(const fs::path& path, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    change();
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_size, st.st_size);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write_in_place(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ThreadListCache, EveryChangeOfAChatIsSeen) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    const fs::path path = folder / "chat__c.json";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string title, text;  // what the listing and the search show after it
    };
    const Case cases[] = {
        {"rewritten in place, size and time put back",
         [&] { keeping_stamp(path, [&] { write_in_place(path, chat_bytes("BBBB", "mango")); }); }, "BBBB", "mango"},
        {"replaced by another file, size and time put back",
         [&] {
             keeping_stamp(path, [&] { ASSERT_TRUE(files::write_file_atomically(path, chat_bytes("CCCC", "melon"))); });
         },
         "CCCC", "melon"},
        {"renamed here", [&] { ASSERT_TRUE(rename_thread_file(folder, std::nullopt, "c", "DDDD", "chat")); }, "DDDD",
         "apple"},
        {"saved here",
         [&] { ASSERT_TRUE(write_thread_file(folder, std::nullopt, nlohmann::json::parse(chat_bytes("EEEE", "peach")), "chat")); },
         "EEEE", "peach"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(files::write_file_atomically(path, chat_bytes("AAAA", "apple")));
        ASSERT_EQ(list_thread_rows(folder, std::nullopt, "chat")[0]["title"], "AAAA") << c.what;
        ASSERT_EQ(search_thread_texts(folder, std::nullopt, "chat", "apple").size(), 1u) << c.what;
        c.change();
        const auto rows = list_thread_rows(folder, std::nullopt, "chat");
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0]["title"], c.title) << c.what;
        EXPECT_EQ(search_thread_texts(folder, std::nullopt, "chat", c.text).size(), 1u) << c.what;
        if (c.text != "apple") EXPECT_TRUE(search_thread_texts(folder, std::nullopt, "chat", "apple").empty()) << c.what;
    }

    // A save whose time the file's reader refuses lists as it does once the cache is cold: not
    // at all, rather than with the time left at 0.
    ASSERT_TRUE(write_thread_file(folder, std::nullopt, nlohmann::json::parse(chat_bytes("FFFF", "x", -3)), "chat"));
    EXPECT_TRUE(list_thread_rows(folder, std::nullopt, "chat").empty());
    // Deleted here, then written again on disk: read again.
    ASSERT_TRUE(write_thread_file(folder, std::nullopt, nlohmann::json::parse(chat_bytes("GGGG", "x")), "chat"));
    ASSERT_EQ(list_thread_rows(folder, std::nullopt, "chat")[0]["title"], "GGGG");
    ASSERT_TRUE(delete_thread_file(folder, std::nullopt, "c", "chat"));
    EXPECT_TRUE(list_thread_rows(folder, std::nullopt, "chat").empty());
    ASSERT_TRUE(files::write_file_atomically(path, chat_bytes("HHHH", "x")));
    EXPECT_EQ(list_thread_rows(folder, std::nullopt, "chat")[0]["title"], "HHHH");
}

// More chats than one task of the listing takes, several of them with one time, listed with
// a cache too small to hold them all: the same rows in the same order every time.
TEST(ThreadListCache, BoundAndOrderHoldOverManyChats) {
    brind::testing::TempDir dir;
    const fs::path folder = *threads_dir(dir.path());
    constexpr int k_chats = 700;
    for (int i = 0; i < k_chats; ++i) {
        const std::string id = "c" + std::to_string(i);
        const nlohmann::json chat = {{"id", id}, {"title", "Chat " + std::to_string(i)}, {"updatedMs", i % 7 == 0 ? 5 : 1000 + i}};
        ASSERT_TRUE(files::write_file_atomically(folder / thread_file_name("chat", id), chat.dump()));
    }
    // Expected: newest first, the chats of equal time in the folder's order.
    std::vector<std::pair<int, std::string>> want;
    const auto entries = chat_files_of_key(folder, "chat");
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        const int i = std::stoi(e.id.substr(1));
        want.emplace_back(i % 7 == 0 ? 5 : 1000 + i, e.id);
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    constexpr std::size_t k_small = 16 * 1024;
    set_header_cache_budget(k_small);
    for (int round = 0; round < 2; ++round) {
        const auto rows = list_thread_rows(folder, std::nullopt, "chat");
        ASSERT_EQ(rows.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(rows[k]["id"], want[k].second) << round << " " << k;
            ASSERT_EQ(rows[k]["updatedMs"], want[k].first);
            ASSERT_EQ(rows[k]["title"], "Chat " + want[k].second.substr(1));
        }
        EXPECT_LE(header_cache_bytes(), k_small);
        EXPECT_GT(header_cache_bytes(), 0u);
    }
    set_header_cache_budget(k_header_cache_budget);
}

}  // namespace
