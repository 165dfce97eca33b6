#pragma once
// The page's commands over the marks of stored chats, chat groups and their files, and the
// file preview read.

#include <string_view>

namespace brind::commands {

class Dispatcher;

inline constexpr std::string_view k_threads_module = "threads";

// Attaches set_thread_flags, read_file_preview, chat_groups, set_chat_groups,
// chat_group_files, add_chat_group_files and remove_chat_group_file.
void register_chat_group_handlers(Dispatcher& dispatcher);

}  // namespace brind::commands
