#include "threads/thread_keys.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"

#include <system_error>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {


bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// One UTF-8 sequence starting at `i`: its length in bytes (a stray byte counts as one).
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

Result<fs::path> threads_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / k_threads_folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return dir;
}

Result<fs::path> threads_dir() { return threads_dir(state::app_data_dir()); }

std::string project_thread_key(std::optional<std::string_view> project) {
    if (!project || text::trim(*project).empty()) return "global";
    std::string_view p = state::without_verbatim_prefix(*project);
    // The page's texts are valid UTF-8; should another caller hand in stray bytes, each
    // maximal invalid subpart still counts as one character.
    const std::string lossy = text::is_valid_utf8(p) ? std::string(p) : text::lossy_utf8(p);
    std::string key;
    for (std::size_t i = 0; i < lossy.size() && key.size() < k_project_key_limit;) {
        const char c = lossy[i];
        if (c >= 'A' && c <= 'Z')
            key += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            key += c;
        else
            key += '_';
        i += sequence_length(lossy, i);
    }
    if (key == "chat" || key == "bridge") key.insert(0, "p_");
    return key;
}

std::string thread_side_key(std::optional<std::string_view> project, std::optional<std::string_view> side) {
    if (side && (*side == "chat" || *side == "bridge")) return std::string(*side);
    return project_thread_key(project);
}

bool is_valid_thread_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!is_id_char(c)) return false;
    return true;
}

std::string key_prefix(std::string_view key) { return std::string(key) + std::string(k_key_separator); }

std::string thread_flags_key(std::string_view key, std::string_view id) { return key_prefix(key) + std::string(id); }

std::string thread_file_name(std::string_view key, std::string_view id) {
    return thread_flags_key(key, id) + std::string(k_chat_file_suffix);
}

fs::path thread_file_path(const fs::path& threads_folder, std::optional<std::string_view> project,
                          std::optional<std::string_view> side, std::string_view id) {
    return threads_folder / thread_file_name(thread_side_key(project, side), id);
}

bool name_matches_prefix(std::string_view name, std::string_view prefix) {
    return name.size() >= 5 && name.starts_with(prefix) && name.ends_with(k_chat_file_suffix);
}

std::string id_of_matching_name(std::string_view name, std::string_view prefix) {
    if (!prefix.empty())
        while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    while (name.ends_with(k_chat_file_suffix)) name.remove_suffix(k_chat_file_suffix.size());
    return std::string(name);
}

std::optional<ChatName> split_chat_stem(std::string_view stem) {
    const std::size_t sep = stem.rfind(k_key_separator);
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view id = stem.substr(sep + k_key_separator.size());
    // rfind found the last "__", so the remainder holds no "__"; a leading "_" would mean
    // the separator really started one character later.
    if (!is_valid_thread_id(id) || id.front() == '_') return std::nullopt;
    return ChatName{std::string(stem.substr(0, sep)), std::string(id)};
}

std::optional<ChatName> split_chat_file_name(std::string_view name) {
    if (!name.ends_with(k_chat_file_suffix)) return std::nullopt;
    name.remove_suffix(k_chat_file_suffix.size());
    return split_chat_stem(name);
}

}  // namespace brind::threads
