#include "threads/chat_folder.hpp"

#include "platform/text.hpp"
#include "threads/thread_keys.hpp"

#include <dirent.h>

#include <cerrno>

namespace brind::threads {

Result<std::vector<ChatEntry>> chat_files_of_key(const std::filesystem::path& threads_folder, std::string_view key) {
    DIR* dir = ::opendir(threads_folder.c_str());
    if (!dir) return fail(os_error_text(errno));
    std::vector<ChatEntry> out;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!text::is_valid_utf8(name)) continue;
        auto split = split_chat_file_name(name);
        if (!split || split->key != key) continue;
        out.push_back({std::string(name), std::move(split->id)});
    }
    ::closedir(dir);
    return out;
}

Result<std::set<std::string>> stored_chat_ids(const std::filesystem::path& threads_folder) {
    DIR* dir = ::opendir(threads_folder.c_str());
    if (!dir) return fail(os_error_text(errno));
    std::set<std::string> ids;
    while (const dirent* e = ::readdir(dir))
        if (auto split = split_chat_file_name(e->d_name)) ids.insert(std::move(split->id));
    ::closedir(dir);
    return ids;
}

bool flags_key_belongs_to(std::string_view flags_key, std::string_view key) {
    auto split = split_chat_stem(flags_key);
    return split && split->key == key;
}

}  // namespace brind::threads
