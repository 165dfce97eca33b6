#pragma once
// Stored chat files: save, load, rename, fork and delete. The page owns a chat's content;
// here it is a generic JSON value of which only "id", "title", "updatedMs" and "tokens" are
// ever touched. Every write goes through the atomic writer, in the one byte-exact form of
// chat_json_text, and a file already in place that does not read as a chat is kept aside as
// "{name}.damaged-{ms}" before a save writes over it.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

using OptText = std::optional<std::string_view>;

// save_thread: "thread has no id", "invalid thread id" (also for ids a file name cannot give
// back: a leading "_" or a "__" inside), or the writer's error.
Result<void> write_thread_file(const std::filesystem::path& threads_folder, OptText project,
                               const nlohmann::json& chat, OptText side);
// load_thread: the stored value, or the system's or the JSON reader's error text.
Result<nlohmann::json> read_thread_file(const std::filesystem::path& threads_folder, OptText project,
                                        std::string_view id, OptText side);
// rename_thread: the trimmed title (first 120 characters); "title is empty".
Result<void> rename_thread_file(const std::filesystem::path& threads_folder, OptText project, std::string_view id,
                                std::string_view title, OptText side);
// fork_thread: the new chat's id; "that chat is not saved yet".
Result<std::string> fork_thread_file(const std::filesystem::path& threads_folder, OptText project,
                                     std::string_view id, OptText side);
// delete_thread: a missing file is no error; the chat's flags entry goes too.
Result<void> delete_thread_file(const std::filesystem::path& threads_folder, OptText project, std::string_view id,
                                OptText side);
// delete_all_threads: the number of chat files of the key removed, and their flags entries.
Result<std::uint64_t> delete_all_thread_files(const std::filesystem::path& threads_folder, OptText project,
                                              OptText side);

// "fork-{ms hex}-{16 hex digits}": SipHash-1-3 with zero keys over the source id, one 0xFF,
// the milliseconds (8 bytes little-endian) and the process id (4 bytes little-endian).
std::string fork_thread_id(std::string_view source_id, std::uint64_t ms, std::uint32_t pid);

// The fork's title: trailing " (fork)" copies removed, cut to 110 characters, " (fork)" added.
std::string fork_title(std::string_view title);

inline constexpr std::string_view k_not_a_chat = "that chat file does not hold a chat";

}  // namespace brind::threads
