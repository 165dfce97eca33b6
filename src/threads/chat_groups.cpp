#include "threads/chat_groups.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "threads/flags.hpp"
#include "threads/stored_file.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <system_error>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

std::string clean_text(std::string_view raw, std::size_t limit) {
    return std::string(text::trim_end(text::take_chars(text::trim(raw), limit)));
}

struct GroupsFileRead {
    std::vector<ChatGroup> groups;
    bool damaged = false;
};

Result<std::vector<ChatGroup>> parse_chat_groups(std::string_view bytes) {
    const nlohmann::json doc = TRY(json::parse_strict(bytes));
    if (!doc.is_array()) return fail(json::invalid_type(doc, "a list of chat groups"));
    std::vector<ChatGroup> out;
    for (const auto& element : doc) out.push_back(TRY(read_chat_group(element)));
    return out;
}

Result<GroupsFileRead> read_chat_groups_file(const fs::path& threads_folder) {
    const StoredFile file = TRY(read_stored_file(threads_folder / k_chat_groups_file));
    switch (file.state) {
        case StoredFileState::missing: return GroupsFileRead{};
        case StoredFileState::not_a_file: return GroupsFileRead{{}, true};
        case StoredFileState::read: break;
    }
    auto parsed = parse_chat_groups(file.bytes);
    if (!parsed) return GroupsFileRead{{}, true};
    return GroupsFileRead{std::move(*parsed), false};
}

// Clears the marks of groups that are not kept; whether anything changed.
bool clear_gone_groups(FlagsMap& flags, const std::set<std::string>& kept) {
    bool changed = false;
    for (auto it = flags.begin(); it != flags.end();) {
        ThreadFlags& f = it->second;
        if (f.group && !kept.contains(*f.group)) {
            f.group.reset();
            changed = true;
        }
        if (f.is_default()) {
            it = flags.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

void remove_gone_group_folders(const fs::path& threads_folder, const std::set<std::string>& kept) {
    std::error_code ec;
    fs::directory_iterator it(threads_folder / k_chat_group_files_folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        if (kept.contains(text::lossy_utf8(it->path().filename().native()))) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

bool is_valid_group_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

Result<ChatGroup> read_chat_group(const nlohmann::json& value) {
    auto rec = TRY(json::RecordReader::open(value, "ChatGroup"));
    ChatGroup g;
    g.id = TRY(rec.required("id", json::read_string));
    g.name = TRY(rec.required("name", json::read_string));
    // Absent means empty; a value that is there must be a string.
    if (const nlohmann::json* v = rec.find("instructions")) g.instructions = TRY(json::read_string(*v));
    return g;
}

nlohmann::ordered_json chat_groups_value(const std::vector<ChatGroup>& groups) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& g : groups) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["id"] = g.id;
        one["name"] = g.name;
        if (!g.instructions.empty()) one["instructions"] = g.instructions;
        out.push_back(std::move(one));
    }
    return out;
}

std::string write_chat_groups_json(const std::vector<ChatGroup>& groups) {
    return json::to_compact(chat_groups_value(groups));
}

std::vector<ChatGroup> load_chat_groups(const fs::path& threads_folder) {
    auto read = read_chat_groups_file(threads_folder);
    if (!read) return {};
    return std::move(read->groups);
}

std::vector<ChatGroup> clean_chat_groups(std::vector<ChatGroup> submitted) {
    std::vector<ChatGroup> kept;
    std::set<std::string> seen;
    for (auto& g : submitted) {
        g.name = clean_text(g.name, k_group_name_limit);
        g.instructions = clean_text(g.instructions, k_group_instructions_limit);
        if (!is_valid_group_id(g.id) || g.name.empty() || !seen.insert(g.id).second) continue;
        kept.push_back(std::move(g));
    }
    return kept;
}

Result<std::vector<ChatGroup>> save_chat_groups(const fs::path& threads_folder, std::vector<ChatGroup> submitted) {
    std::vector<ChatGroup> kept = clean_chat_groups(std::move(submitted));
    std::set<std::string> kept_ids;
    for (const auto& g : kept) kept_ids.insert(g.id);

    std::lock_guard lock(thread_flags_lock());
    // Both files are read before the first write, so an unreadable one changes nothing.
    const GroupsFileRead before = TRY(read_chat_groups_file(threads_folder));
    FlagsMap flags = TRY(load_thread_flags_for_change(threads_folder));
    if (before.damaged) TRY(keep_stored_file_aside(threads_folder / k_chat_groups_file));

    TRY(files::write_file_atomically(threads_folder / k_chat_groups_file, write_chat_groups_json(kept)));
    // The marks and folders of groups in a list that could not be read may belong to groups
    // the user still has: only a list read whole says which groups are gone.
    if (before.damaged) return kept;
    if (clear_gone_groups(flags, kept_ids)) TRY(save_thread_flags(threads_folder, flags));
    remove_gone_group_folders(threads_folder, kept_ids);
    return kept;
}

}  // namespace brind::threads
