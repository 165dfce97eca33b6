#include "threads/thread_search.hpp"

#include "platform/text.hpp"
#include "threads/chat_folder.hpp"
#include "threads/chat_scan.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

// What an entry costs beyond its text and its path: the map's node, the list's node and the
// shared text's control block, roughly.
constexpr std::size_t k_entry_overhead = 128;
// The text gathered before it proved too long goes to the piece search in slices this long.
constexpr std::size_t k_feed_bytes = 256 * 1024;

// A file's text, or none when it was too long to keep: such a file is searched in pieces
// every time.
struct CachedText {
    FileStamp stamp;
    std::shared_ptr<const std::string> text;
    std::list<std::string>::iterator used;  // its place in the order of use
    std::size_t cost = 0;
};

// The texts of recently searched files, within a bound: the least recently used go first.
struct TextCache {
    std::mutex mutex;  // held only for one lookup or one insert
    std::size_t budget = k_search_cache_budget;
    std::size_t bytes = 0;
    std::list<std::string> order;  // paths, the most recently used first
    std::unordered_map<std::string, CachedText> entries;

    void drop(std::unordered_map<std::string, CachedText>::iterator it) {
        bytes -= it->second.cost;
        order.erase(it->second.used);
        entries.erase(it);
    }
    void shrink_to(std::size_t bound) {
        while (bytes > bound && !order.empty()) drop(entries.find(order.back()));
    }
};

TextCache& text_cache() {
    static auto* cache = new TextCache;  // immortal: detached work may search at exit
    return *cache;
}

// A text longer than this is not kept: a few such chats would push out all the others.
std::size_t kept_text_limit(const TextCache& cache) { return cache.budget / 8; }

enum class Lookup { text, too_long, missing };

Lookup look_up(const std::string& path, const FileStamp& stamp, std::shared_ptr<const std::string>& text) {
    auto& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !(it->second.stamp == stamp)) return Lookup::missing;
    cache.order.splice(cache.order.begin(), cache.order, it->second.used);
    text = it->second.text;
    return text ? Lookup::text : Lookup::too_long;
}

void remember(const std::string& path, const FileStamp& stamp, std::shared_ptr<const std::string> text) {
    auto& cache = text_cache();
    const std::size_t cost = k_entry_overhead + path.size() + (text ? text->size() : 0);
    std::lock_guard lock(cache.mutex);
    if (auto old = cache.entries.find(path); old != cache.entries.end()) cache.drop(old);
    if (cost > cache.budget) return;
    cache.shrink_to(cache.budget - cost);
    cache.order.push_front(path);
    cache.entries.emplace(path, CachedText{stamp, std::move(text), cache.order.begin(), cost});
    cache.bytes += cost;
}

std::optional<std::string> snippet_of_first_match(std::string_view text, std::string_view needle) {
    const std::size_t at = find_ascii_folded(text, needle);
    if (at == std::string_view::npos) return std::nullopt;
    return search_snippet(text, at, needle.size());
}

// The snippet of the file's first match; none when the text has no match, or when the file
// does not read or parse (it gets no entry and is read again at the next search).
std::optional<std::string> search_chat_file(const fs::path& path, const struct stat& st, std::string_view needle) {
    const std::string key = path.string();
    const FileStamp stamp = file_stamp(st);
    std::shared_ptr<const std::string> cached;
    const Lookup found = look_up(key, stamp, cached);
    if (found == Lookup::text) return snippet_of_first_match(*cached, needle);

    // Read in pieces: the text is kept while it is short enough, and searched piece by piece
    // once it is not.
    std::size_t limit = 0;
    {
        auto& cache = text_cache();
        std::lock_guard lock(cache.mutex);
        limit = kept_text_limit(cache);
    }
    bool keep = found == Lookup::missing;
    std::string whole;
    if (keep) whole.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));  // the text is never longer than the file
    PieceSearch pieces{std::string(needle)};
    auto read = scan_chat_text_pieces(path, [&](std::string_view piece) {
        if (keep && whole.size() + piece.size() <= limit) {
            whole.append(piece);
            return;
        }
        if (keep) {
            for (std::size_t i = 0; i < whole.size(); i += k_feed_bytes)
                pieces.feed(std::string_view(whole).substr(i, k_feed_bytes));
            std::string().swap(whole);
            keep = false;
        }
        pieces.feed(piece);
    });
    if (!read) return std::nullopt;
    if (!keep) {
        remember(key, stamp, nullptr);
        return pieces.finish();
    }
    auto text = std::make_shared<const std::string>(std::move(whole));
    remember(key, stamp, text);
    return snippet_of_first_match(*text, needle);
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

PieceSearch::PieceSearch(std::string needle) : needle_(std::move(needle)) {}

void PieceSearch::feed(std::string_view piece) {
    if (full_ || needle_.empty()) return;
    window_.append(piece);
    if (!match_) {
        const std::size_t at = find_ascii_folded(std::string_view(window_).substr(searched_), needle_);
        if (at != std::string_view::npos) {
            match_ = searched_ + at;
        } else {
            // No match starts before the last needle's length less one byte; what lies before
            // that is kept only as the snippet's lead.
            searched_ = window_.size() >= needle_.size() ? window_.size() - needle_.size() + 1 : 0;
            if (searched_ > k_lead_bytes) {
                std::size_t drop = searched_ - k_lead_bytes;
                while (drop < searched_ && (static_cast<unsigned char>(window_[drop]) & 0xC0) == 0x80) ++drop;
                window_.erase(0, drop);
                searched_ -= drop;
            }
        }
    }
    if (match_ && window_.size() >= *match_ + needle_.size() + k_tail_bytes) {
        window_.resize(*match_ + needle_.size() + k_tail_bytes);
        full_ = true;
    }
}

std::optional<std::string> PieceSearch::finish() const {
    if (!match_) return std::nullopt;
    return search_snippet(window_, *match_, needle_.size());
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
        auto snippet = search_chat_file(path, st, needle);
        if (snippet) hits.push_back({{"id", entry.id}, {"snippet", std::move(*snippet)}});
    }
    return hits;
}

std::size_t search_cache_bytes() {
    auto& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    return cache.bytes;
}

void set_search_cache_budget(std::size_t bytes) {
    auto& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    cache.budget = bytes;
    cache.shrink_to(bytes);
}

}  // namespace brind::threads
