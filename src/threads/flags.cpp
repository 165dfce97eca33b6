#include "threads/flags.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "threads/stored_file.hpp"
#include "threads/thread_keys.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>
#include <vector>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

Result<ThreadFlags> read_flags_entry(const nlohmann::json& value) {
    auto rec = TRY(json::RecordReader::open(value, "ThreadFlags"));
    ThreadFlags f;
    f.pinned = TRY(rec.or_default("pinned", json::read_bool, false));
    f.archived = TRY(rec.or_default("archived", json::read_bool, false));
    f.group = TRY(rec.optional("group", json::read_string));
    return f;
}

bool is_group_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

nlohmann::ordered_json thread_flags_json(const ThreadFlags& flags) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pinned"] = flags.pinned;
    out["archived"] = flags.archived;
    if (flags.group) out["group"] = *flags.group;
    return out;
}

Result<FlagsMap> parse_thread_flags(std::string_view text) {
    // The top level keeps the later of two equal chat keys, while inside one entry a key
    // given twice spoils the file, so duplicates are tracked per object while parsing.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: open_objects.emplace_back(); break;
            case E::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case E::key:
                if (open_objects.size() >= 2 && !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), watch);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error("flags.json does not parse", Error(e.what())));
    }
    if (duplicate) return fail("flags.json has a key twice in one entry");
    if (!doc.is_object()) return fail(json::invalid_type(doc, "a map"));
    FlagsMap out;
    for (const auto& [key, value] : doc.items()) {
        ThreadFlags f = TRY_CTX(read_flags_entry(value), "flags of " + key);
        out.insert_or_assign(key, std::move(f));
    }
    return out;
}

Result<FlagsFileRead> read_thread_flags(const fs::path& threads_folder) {
    const StoredFile file = TRY(read_stored_file(threads_folder / k_flags_file));
    switch (file.state) {
        case StoredFileState::missing: return FlagsFileRead{};
        case StoredFileState::not_a_file: return FlagsFileRead{{}, true};
        case StoredFileState::read: break;
    }
    auto parsed = parse_thread_flags(file.bytes);
    if (!parsed) return FlagsFileRead{{}, true};
    return FlagsFileRead{std::move(*parsed), false};
}

FlagsMap load_thread_flags(const fs::path& threads_folder) {
    auto read = read_thread_flags(threads_folder);
    if (!read) return {};
    return std::move(read->flags);
}

Result<FlagsMap> load_thread_flags_for_change(const fs::path& threads_folder) {
    FlagsFileRead read = TRY(read_thread_flags(threads_folder));
    if (read.damaged) TRY(keep_stored_file_aside(threads_folder / k_flags_file));
    return std::move(read.flags);
}

Result<void> save_thread_flags(const fs::path& threads_folder, const FlagsMap& flags) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, value] : flags) doc[key] = thread_flags_json(value);
    return files::write_file_atomically(threads_folder / k_flags_file, json::to_compact(doc));
}

std::mutex& thread_flags_lock() {
    static std::mutex* lock = new std::mutex;  // immortal: detached work may still hold it at exit
    return *lock;
}

Result<std::size_t> remove_thread_flags(const fs::path& threads_folder,
                                        const std::function<bool(std::string_view chat_key)>& drop) {
    std::lock_guard lock(thread_flags_lock());
    FlagsMap flags = load_thread_flags(threads_folder);
    const std::size_t removed = std::erase_if(flags, [&](const auto& entry) { return drop(entry.first); });
    if (removed > 0) TRY(save_thread_flags(threads_folder, flags));
    return removed;
}

Result<ThreadFlags> update_thread_flags(const fs::path& threads_folder, std::optional<std::string_view> project,
                                        std::string_view id, std::optional<bool> pinned,
                                        std::optional<bool> archived, std::optional<std::string_view> group,
                                        std::optional<std::string_view> side) {
    if (!is_valid_thread_id(id)) return fail("invalid thread id");
    if (group)
        for (char c : *group)
            if (!is_group_char(c)) return fail("invalid group id");
    const std::string key = thread_side_key(project, side);
    std::error_code ec;
    (void)fs::status(threads_folder / thread_file_name(key, id), ec);
    if (ec) return fail("that chat is not saved yet");

    std::lock_guard lock(thread_flags_lock());
    FlagsMap flags = TRY(load_thread_flags_for_change(threads_folder));
    const std::string flags_key = thread_flags_key(key, id);
    ThreadFlags next;
    if (auto it = flags.find(flags_key); it != flags.end()) next = it->second;
    if (pinned) next.pinned = *pinned;
    if (archived) next.archived = *archived;
    if (group) next.group = group->empty() ? std::nullopt : std::optional<std::string>(*group);
    if (next.is_default())
        flags.erase(flags_key);
    else
        flags.insert_or_assign(flags_key, next);
    TRY(save_thread_flags(threads_folder, flags));
    return next;
}

}  // namespace brind::threads
