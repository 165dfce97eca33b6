#include "threads/chat_files.hpp"

#include "platform/json.hpp"
#include "platform/siphash.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/chat_folder.hpp"
#include "threads/chat_json_writer.hpp"
#include "threads/chat_scan.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"
#include "threads/thread_search.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_title_limit = 120;
constexpr std::size_t k_fork_title_limit = 110;
constexpr std::string_view k_fork_suffix = " (fork)";

// The whole file, or the system's error text. Only a regular file is read, so a FIFO put in
// a chat's place cannot hang the command.
Result<std::string> read_chat_bytes(const fs::path& path) {
    auto file = files::open_regular_file(path);
    if (!file) return fail(os_error_text(file.error().not_regular ? EINVAL : file.error().error));
    std::string out;
    out.reserve(static_cast<std::size_t>(file->info.st_size) + 1);
    if (auto read = files::read_to_end(file->fd.get(), out); !read) return fail(os_error_text(read.error()));
    return out;
}

Result<nlohmann::json> read_chat_value(const fs::path& path) {
    std::string bytes = TRY(read_chat_bytes(path));
    return json::parse_strict(bytes);
}

// Ids this program can read back from a file name: not only valid ids, but none that starts
// with "_" or holds "__", which would move the key's end.
bool is_storable_id(std::string_view key, std::string_view id) {
    if (!is_valid_thread_id(id)) return false;
    auto split = split_chat_file_name(thread_file_name(key, id));
    return split && split->key == key && split->id == id;
}

// The header that scan_chat_header reads back from the chat's bytes; none when it would fail
// (a title or folder that is neither a text nor null, a time that is not a non-negative
// integer), so that the listing leaves the chat out as it does once the cache is cold.
std::optional<StoredHeader> header_of(const nlohmann::json& chat) {
    StoredHeader h;
    if (auto it = chat.find("title"); it != chat.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        h.title = it->get<std::string>();
    }
    if (auto it = chat.find("updatedMs"); it != chat.end() && !it->is_null()) {
        if (it->is_number_unsigned())
            h.updated_ms = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            h.updated_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
        else
            return std::nullopt;
    }
    if (auto it = chat.find("bridgeFolder"); it != chat.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        if (!it->get_ref<const std::string&>().empty()) h.bridge_folder = it->get<std::string>();
    }
    if (auto it = chat.find("bridgeAgent"); it != chat.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        if (!it->get_ref<const std::string&>().empty()) h.bridge_agent = it->get<std::string>();
    }
    return h;
}

// A chat file that is in place but does not read as a chat is moved aside before a save
// writes over it: its bytes may be all that is left of a chat.
Result<void> keep_unreadable_chat_aside(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {};  // the write fails on its own and replaces nothing
    if (cached_thread_header(path, file_stamp(st))) return {};
    auto header = scan_chat_header(path);
    if (header) return {};
    TRY_CTX(state::keep_damaged_file_aside(path, 1000), "keep " + path.filename().string() + " aside");
    return {};
}

// What the caches know of a chat file, dropped before it changes: a change within one tick of
// the file system's clock may leave its stamp as it was.
void forget_chat_file(const fs::path& path) {
    forget_thread_header(path);
    forget_search_text(path);
}

Result<void> write_chat(const fs::path& path, const nlohmann::json& chat) {
    forget_chat_file(path);
    TRY(files::write_file_atomically(path, chat_json_text(chat)));
    struct stat st {};
    if (auto header = header_of(chat); header && ::stat(path.c_str(), &st) == 0)
        remember_thread_header(path, file_stamp(st), std::move(*header));
    return {};
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string fork_thread_id(std::string_view source_id, std::uint64_t ms, std::uint32_t pid) {
    hashing::SipHasher h(0, 0, 1, 3);
    h.write(source_id);
    h.write("\xff");
    char bytes[12];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((ms >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>((pid >> (8 * i)) & 0xFF);
    h.write(std::string_view(bytes, sizeof bytes));
    char out[64];
    std::snprintf(out, sizeof out, "fork-%llx-%016llx", static_cast<unsigned long long>(ms),
                  static_cast<unsigned long long>(h.finish()));
    return out;
}

std::string fork_title(std::string_view title) {
    while (title.ends_with(k_fork_suffix)) title.remove_suffix(k_fork_suffix.size());
    return std::string(text::take_chars(title, k_fork_title_limit)) + std::string(k_fork_suffix);
}

Result<void> write_thread_file(const fs::path& threads_folder, OptText project, const nlohmann::json& chat,
                               OptText side) {
    if (!chat.is_object()) return fail("thread has no id");
    auto id = chat.find("id");
    if (id == chat.end() || !id->is_string()) return fail("thread has no id");
    const std::string key = thread_side_key(project, side);
    if (!is_storable_id(key, id->get_ref<const std::string&>())) return fail("invalid thread id");
    const fs::path path = threads_folder / thread_file_name(key, id->get_ref<const std::string&>());
    TRY(keep_unreadable_chat_aside(path));
    return write_chat(path, chat);
}

Result<nlohmann::json> read_thread_file(const fs::path& threads_folder, OptText project, std::string_view id,
                                        OptText side) {
    if (!is_valid_thread_id(id)) return fail("invalid thread id");
    return read_chat_value(thread_file_path(threads_folder, project, side, id));
}

Result<void> rename_thread_file(const fs::path& threads_folder, OptText project, std::string_view id,
                                std::string_view title, OptText side) {
    if (!is_valid_thread_id(id)) return fail("invalid thread id");
    const fs::path path = thread_file_path(threads_folder, project, side, id);
    nlohmann::json chat = TRY(read_chat_value(path));
    const std::string_view trimmed = text::trim(title);
    if (trimmed.empty()) return fail("title is empty");
    if (chat.is_null()) chat = nlohmann::json::object();
    if (!chat.is_object()) return fail(std::string(k_not_a_chat));
    chat["title"] = std::string(text::take_chars(trimmed, k_title_limit));
    return write_chat(path, chat);
}

Result<std::string> fork_thread_file(const fs::path& threads_folder, OptText project, std::string_view id,
                                     OptText side) {
    if (!is_valid_thread_id(id)) return fail("invalid thread id");
    auto bytes = read_chat_bytes(thread_file_path(threads_folder, project, side, id));
    if (!bytes) return fail("that chat is not saved yet");
    nlohmann::json chat = TRY(json::parse_strict(*bytes));
    bytes->clear();
    bytes->shrink_to_fit();
    if (chat.is_null()) chat = nlohmann::json::object();
    if (!chat.is_object()) return fail(std::string(k_not_a_chat));
    const std::uint64_t ms = now_ms();
    const std::string new_id = fork_thread_id(id, ms, static_cast<std::uint32_t>(::getpid()));
    auto title = chat.find("title");
    chat["title"] = fork_title(title != chat.end() && title->is_string() ? title->get_ref<const std::string&>()
                                                                          : std::string_view("New chat"));
    chat["id"] = new_id;
    chat["updatedMs"] = ms;
    if (auto tokens = chat.find("tokens"); tokens != chat.end() && tokens->is_object()) tokens->erase("totals");
    TRY(write_thread_file(threads_folder, project, chat, side));
    return new_id;
}

Result<void> delete_thread_file(const fs::path& threads_folder, OptText project, std::string_view id,
                                OptText side) {
    if (!is_valid_thread_id(id)) return fail("invalid thread id");
    const std::string key = thread_side_key(project, side);
    const fs::path path = threads_folder / thread_file_name(key, id);
    forget_chat_file(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    const std::string flags_key = thread_flags_key(key, id);
    TRY(remove_thread_flags(threads_folder, [&](std::string_view k) { return k == flags_key; }));
    return {};
}

Result<std::uint64_t> delete_all_thread_files(const fs::path& threads_folder, OptText project, OptText side) {
    const std::string key = thread_side_key(project, side);
    auto entries = TRY(chat_files_of_key(threads_folder, key));
    std::uint64_t removed = 0;
    for (const auto& entry : entries) {
        const fs::path path = threads_folder / entry.name;
        forget_chat_file(path);
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    TRY(remove_thread_flags(threads_folder, [&](std::string_view k) { return flags_key_belongs_to(k, key); }));
    return removed;
}

}  // namespace brind::threads
