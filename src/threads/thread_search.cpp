#include "threads/thread_search.hpp"

#include "platform/text.hpp"
#include "threads/chat_folder.hpp"
#include "threads/chat_scan.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

struct CachedText {
    FileStamp stamp;
    std::shared_ptr<const std::string> text;
};

struct TextCache {
    std::mutex mutex;  // held only for one lookup or one insert
    std::unordered_map<std::string, CachedText> entries;
};

TextCache& text_cache() {
    static auto* cache = new TextCache;  // immortal: detached work may search at exit
    return *cache;
}

std::shared_ptr<const std::string> chat_text(const fs::path& path, const FileStamp& stamp) {
    auto& cache = text_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(path.string());
        if (it != cache.entries.end() && it->second.stamp == stamp) return it->second.text;
    }
    auto scanned = scan_chat_text(path);
    if (!scanned) return nullptr;  // no entry: read again at the next search
    auto text = std::make_shared<const std::string>(std::move(*scanned));
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(path.string(), CachedText{stamp, text});
    return text;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool space_at(std::string_view s, std::size_t i, std::size_t* len) {
    auto d = text::decode_char(s, i);
    *len = d.len;
    return text::is_unicode_space(d.value);
}

}  // namespace

std::size_t find_ascii_folded(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > hay.size()) return std::string_view::npos;
    const char lo = needle[0];
    const char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - 'a' + 'A') : lo;
    const char* base = hay.data();
    const char* last = base + (hay.size() - needle.size());  // last possible start
    const char* next_lo = nullptr;
    const char* next_up = nullptr;
    const char* from = base;
    while (from <= last) {
        const std::size_t span = static_cast<std::size_t>(last - from) + 1;
        if (!next_lo || next_lo < from) {
            next_lo = static_cast<const char*>(std::memchr(from, lo, span));
            if (!next_lo) next_lo = last + 1;
        }
        if (up != lo && (!next_up || next_up < from)) {
            next_up = static_cast<const char*>(std::memchr(from, up, span));
            if (!next_up) next_up = last + 1;
        }
        const char* at = (up != lo && next_up < next_lo) ? next_up : next_lo;
        if (at > last) break;
        std::size_t k = 1;
        while (k < needle.size() && fold(at[k]) == needle[k]) ++k;
        if (k == needle.size()) return static_cast<std::size_t>(at - base);
        from = at + 1;
    }
    return std::string_view::npos;
}

std::string search_snippet(std::string_view text, std::size_t at, std::size_t len) {
    // Start: 20 characters back, or the text's start when fewer precede the match.
    std::size_t start = at;
    int back = 0;
    while (back < 20 && start > 0) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        ++back;
    }
    if (back < 20) start = 0;
    if (start != 0) {
        auto before = text::char_before(text, start);
        if (before && !text::is_unicode_space(*before)) {
            for (std::size_t i = start; i < at;) {
                std::size_t n = 1;
                if (space_at(text, i, &n)) {
                    start = i + n;
                    break;
                }
                i += n;
            }
        }
    }
    std::size_t end = at + len;
    for (int k = 0; k < 90 && end < text.size(); ++k) end += text::decode_char(text, end).len;
    if (end > text.size()) end = text.size();

    // Split at white space and join with single spaces; only then drop the markup marks, so
    // "a ** b" keeps the two spaces around the removed marks.
    std::string joined;
    bool pending_space = false;
    for (std::size_t i = start; i < end;) {
        std::size_t n = 1;
        if (space_at(text, i, &n)) {
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined.append(text.substr(i, n));
        }
        i += n;
    }
    std::string body;
    for (char c : joined)
        if (c != '*' && c != '#' && c != '`') body += c;
    std::string out;
    if (start != 0) out += "\u2026";
    out += body;
    if (end < text.size()) out += "\u2026";
    return out;
}

nlohmann::json search_thread_texts(const fs::path& threads_folder, std::optional<std::string_view> project,
                                   std::optional<std::string_view> side, std::string_view query) {
    nlohmann::json hits = nlohmann::json::array();
    const std::string_view trimmed = text::trim(query);
    if (trimmed.empty()) return hits;
    const std::string needle = text::ascii_lower(trimmed);
    auto entries = chat_files_of_key(threads_folder, thread_side_key(project, side));
    if (!entries) return hits;
    for (const auto& entry : *entries) {
        const fs::path path = threads_folder / entry.name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = chat_text(path, file_stamp(st));
        if (!text) continue;
        const std::size_t at = find_ascii_folded(*text, needle);
        if (at == std::string_view::npos) continue;
        hits.push_back({{"id", entry.id}, {"snippet", search_snippet(*text, at, needle.size())}});
    }
    return hits;
}

std::size_t search_cache_bytes() {
    auto& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    std::size_t total = 0;
    for (const auto& [path, entry] : cache.entries) total += entry.text->size();
    return total;
}

}  // namespace brind::threads
