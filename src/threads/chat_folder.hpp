#pragma once
// The chat files of one store key in the threads folder. Which key a file belongs to is read
// back from its name with split_chat_file_name, never by a prefix alone: the chats of the key
// "_home_ana_a__b" are not those of "_home_ana_a". Names that are not valid UTF-8 belong to
// no key.

#include "platform/result.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace brind::threads {

struct ChatEntry {
    std::string name;  // the file name
    std::string id;    // the chat's id
};

// In the order the folder listing gives them; the error is the system's text when the
// folder cannot be listed. Entries that cannot be read are left out.
Result<std::vector<ChatEntry>> chat_files_of_key(const std::filesystem::path& threads_folder, std::string_view key);

// The ids of every stored chat, of every key; the system's text when the folder cannot be
// listed.
Result<std::set<std::string>> stored_chat_ids(const std::filesystem::path& threads_folder);

// Whether a flags key (a chat file name without ".json") is a chat of `key`.
bool flags_key_belongs_to(std::string_view flags_key, std::string_view key);

// Runs `work(i, buffer)` for every i below `count` on up to `threads` threads, handing the
// indexes out in order, each thread with a buffer of its own; returns when all are done.
// When no thread can be started, the caller's thread does all the work.
template <class F>
void for_each_in_order(std::size_t count, std::size_t threads, F&& work) {
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        std::string buffer;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i, buffer);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
    }
    run();
    for (auto& h : helpers) h.join();
}

}  // namespace brind::threads
