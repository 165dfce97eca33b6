#include "threads/thread_search.hpp"

#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "threads/chat_folder.hpp"
#include "threads/chat_scan.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"

#include <nlohmann/json.hpp>

#include <immintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

// What an entry costs beyond its text and its path: the map's node, the lists' nodes and the
// shared text's control block, roughly.
constexpr std::size_t k_entry_overhead = 128;
// The text gathered before it proved too long goes to the piece search in slices this long.
constexpr std::size_t k_feed_bytes = 256 * 1024;
// A chat known to read is searched in pieces this long, so that a match near its start ends
// the reading early.
constexpr std::size_t k_early_piece_bytes = 2 * 1024;
// The raw bytes of a chat are screened in chunks this long.
constexpr std::size_t k_raw_chunk_bytes = 256 * 1024;
constexpr std::size_t k_max_search_threads = 8;

// What is known of a file that read and parsed: its stamp, and its text while the cache keeps
// it (none when it was too long to keep or was dropped for room).
struct CachedText {
    FileStamp stamp;
    std::shared_ptr<const std::string> text;
    std::list<std::string>::iterator used;       // its place in the order of use
    std::list<std::string>::iterator text_used;  // the same among the entries with a text
    std::size_t cost = 0;
    std::size_t slot = 0;           // in TextCache::uses
    std::uint64_t placed = 0;       // the tick when put at the front of `order`
    std::uint64_t text_placed = 0;  // the same for `text_order`
};

// The texts of recently searched files, within a bound. Texts go first, the least recently
// used first (an entry used since it was put in its place gets one more turn at the front);
// an entry whose text went stays as the note that its file parses, and those notes go only
// once no text is left.
struct TextCache {
    // Shared for a lookup and the search of a text found; exclusive for an insert or a drop.
    // Never held while a file is read.
    std::shared_mutex mutex;
    std::size_t budget = k_search_cache_budget;
    std::size_t bytes = 0;
    // Lookups only mark a use here, under the shared lock; the lists are put in order when
    // room is made. The text found is searched under that lock, where holding a share of it
    // would write to its count.
    UseTable uses;
    std::list<std::string> order;       // paths, the most recently used first
    std::list<std::string> text_order;  // the paths of the entries with a text, the same way
    std::unordered_map<std::string, CachedText> entries;

    void drop_text(CachedText& entry) {
        bytes -= entry.text->size();
        entry.cost -= entry.text->size();
        entry.text.reset();
        text_order.erase(entry.text_used);
    }
    void drop(std::unordered_map<std::string, CachedText>::iterator it) {
        if (it->second.text) drop_text(it->second);
        bytes -= it->second.cost;
        order.erase(it->second.used);
        uses.remove(it->second.slot);
        entries.erase(it);
    }
    // Under the exclusive lock, so no use is marked meanwhile.
    void shrink_to(std::size_t bound) {
        while (bytes > bound && !text_order.empty()) {
            CachedText& e = entries.find(text_order.back())->second;
            if (!uses.second_turn(text_order, e.text_used, e.slot, e.text_placed)) drop_text(e);
        }
        while (bytes > bound && !order.empty()) {
            auto it = entries.find(order.back());
            if (!uses.second_turn(order, it->second.used, it->second.slot, it->second.placed)) drop(it);
        }
    }
};

TextCache& text_cache() {
    static auto* cache = new TextCache;  // immortal: detached work may search at exit
    return *cache;
}

// A text longer than this is not kept: a few such chats would push out all the others.
std::size_t kept_text_limit(const TextCache& cache) { return cache.budget / 8; }

enum class Lookup { text, parses, missing };

// Under the shared lock: what the cache knows of `path` at `stamp`, its use marked; `text`
// stays valid while the lock is held.
Lookup look_up(TextCache& cache, const std::string& path, const FileStamp& stamp, const std::string*& text) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !(it->second.stamp == stamp)) return Lookup::missing;
    cache.uses.mark(it->second.slot);
    text = it->second.text.get();
    return text ? Lookup::text : Lookup::parses;
}

void remember(const std::string& path, const FileStamp& stamp, std::shared_ptr<const std::string> text) {
    auto& cache = text_cache();
    const std::size_t cost = k_entry_overhead + path.size() + (text ? text->size() : 0);
    std::lock_guard lock(cache.mutex);
    if (auto old = cache.entries.find(path); old != cache.entries.end()) cache.drop(old);
    if (cost > cache.budget) return;
    cache.shrink_to(cache.budget - cost);
    cache.order.push_front(path);
    const std::size_t slot = cache.uses.add();
    const std::uint64_t now = cache.uses.tick();
    CachedText entry{stamp, std::move(text), cache.order.begin(), {}, cost, slot, now, now};
    if (entry.text) {
        cache.text_order.push_front(path);
        entry.text_used = cache.text_order.begin();
    }
    cache.entries.emplace(path, std::move(entry));
    cache.bytes += cost;
}

std::optional<std::string> snippet_of_first_match(std::string_view text, std::string_view needle) {
    const std::size_t at = text::find_ascii_folded(text, needle);
    if (at == std::string_view::npos) return std::nullopt;
    return search_snippet(text, at, needle.size());
}

// Whether a needle can be told absent from a chat's texts by its raw bytes: a message text is
// the file's bytes as they stand, but for escapes, and only "\u" escapes can give a byte that
// such a needle holds ("\n", "\"", "\\", "\/" and the like give only control characters,
// quotes and slashes). A match across two joined texts would hold their "\n".
bool raw_screen_applies(std::string_view needle) {
    return std::none_of(needle.begin(), needle.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == '"' || b == '\\' || b == '/';
    });
}

char fold_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `needle` (lower case) matches `hay` at `at`, ASCII case folded.
bool folded_at(const char* hay, std::size_t at, std::string_view needle) {
    for (std::size_t k = 0; k < needle.size(); ++k)
        if (fold_byte(hay[at + k]) != needle[k]) return false;
    return true;
}

// Whether `hay` holds `needle` (lower case, ASCII case folded) or a "\u" escape, "\U" too:
// one pass over the bytes, 32 starts at a time, where two finds would read them twice.
__attribute__((target("avx2"))) bool holds_needle_or_escape_avx2(std::string_view hay, std::string_view needle) {
    const std::size_t n = needle.size(), size = hay.size();
    const char* p = hay.data();
    std::size_t i = 0;
    // Starts up to here leave room for both the needle and an escape's two bytes.
    const std::size_t span = std::max<std::size_t>(n, 2);
    if (size >= span + 31) {
        const std::size_t last_start = size - span;
        const auto case_bit = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
        const __m256i first_v = _mm256_set1_epi8(needle[0]), first_bit = _mm256_set1_epi8(case_bit(needle[0]));
        const __m256i last_v = _mm256_set1_epi8(needle[n - 1]), last_bit = _mm256_set1_epi8(case_bit(needle[n - 1]));
        const __m256i backslash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u'), bit = _mm256_set1_epi8(0x20);
        for (; i + 31 <= last_start; i += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
            const __m256i escape =
                _mm256_and_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(_mm256_or_si256(next, bit), u));
            if (_mm256_movemask_epi8(escape)) return true;
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + n - 1));
            const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_bit), first_v),
                                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, last_bit), last_v));
            for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(both)); bits; bits &= bits - 1)
                if (folded_at(p, i + static_cast<std::size_t>(__builtin_ctz(bits)), needle)) return true;
        }
    }
    for (; i < size; ++i) {
        if (p[i] == '\\' && i + 1 < size && fold_byte(p[i + 1]) == 'u') return true;
        if (i + n <= size && folded_at(p, i, needle)) return true;
    }
    return false;
}

bool holds_needle_or_escape(std::string_view hay, std::string_view needle) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return holds_needle_or_escape_avx2(hay, needle);
    // "\\U" is let through too: no valid file holds it, and one that does is parsed.
    return text::find_ascii_folded(hay, needle) != std::string_view::npos ||
           text::find_ascii_folded(hay, "\\u") != std::string_view::npos;
}

enum class Raw { absent, maybe, maybe_whole };

// `absent` only when the raw bytes of the file hold neither the needle (ASCII case folded) nor
// a "\u" escape, so that no text of it can hold the needle; `maybe_whole` when they might and
// `buffer` holds the whole file. A file that cannot be read says maybe: the parse that follows
// tells what is wrong with it.
Raw screen_raw_bytes(const fs::path& path, std::string_view needle, std::string& buffer) {
    auto file = files::open_regular_file(path, {.back_to_blocking = false});
    if (!file) return Raw::maybe;
    const std::size_t overlap = std::max<std::size_t>(needle.size(), 2) - 1;  // what a match may straddle
    buffer.clear();
    buffer.reserve(k_raw_chunk_bytes + overlap);
    for (bool first = true;; first = false) {
        const std::size_t had = buffer.size();
        if (!files::read_to_end(file->fd.get(), buffer, k_raw_chunk_bytes)) return Raw::maybe;
        const bool at_end = buffer.size() - had < k_raw_chunk_bytes;
        if (holds_needle_or_escape(buffer, needle)) return first && at_end ? Raw::maybe_whole : Raw::maybe;
        if (at_end) return Raw::absent;
        buffer.erase(0, buffer.size() - overlap);
    }
}

// The chat's texts in pieces of about `piece_bytes` until `piece` returns false: from the
// file's bytes when they are at hand, else from the file.
Result<void> chat_text_until(const fs::path& path, const std::string* whole_file, std::size_t piece_bytes,
                             const std::function<bool(std::string_view)>& piece) {
    if (whole_file) return scan_chat_bytes_text_until(*whole_file, piece_bytes, piece);
    return scan_chat_text_until(path, piece_bytes, piece);
}

// The snippet of the first match in a chat known to parse: read only until the snippet's
// text is in hand.
std::optional<std::string> search_known_chat(const fs::path& path, const std::string* whole_file,
                                             std::string_view needle) {
    PieceSearch pieces{std::string(needle)};
    auto read = chat_text_until(path, whole_file, k_early_piece_bytes, [&](std::string_view piece) {
        pieces.feed(piece);
        return !pieces.complete();
    });
    if (!read) return std::nullopt;
    return pieces.finish();
}

// The snippet of the file's first match; none when the text has no match, or when the file
// does not read or parse (it gets no entry and is read again at the next search).
std::optional<std::string> search_chat_file(const fs::path& path, const struct stat& st, std::string_view needle,
                                            std::string& raw_buffer) {
    const std::string key = path.string();
    const FileStamp stamp = file_stamp(st);
    Lookup found;
    {
        auto& cache = text_cache();
        std::shared_lock lock(cache.mutex);
        const std::string* cached = nullptr;
        found = look_up(cache, key, stamp, cached);
        if (found == Lookup::text) return snippet_of_first_match(*cached, needle);
    }
    const Raw raw = raw_screen_applies(needle) ? screen_raw_bytes(path, needle, raw_buffer) : Raw::maybe;
    if (raw == Raw::absent) return std::nullopt;
    const std::string* whole_file = raw == Raw::maybe_whole ? &raw_buffer : nullptr;
    if (found == Lookup::parses) return search_known_chat(path, whole_file, needle);

    // Read in pieces: the text is kept while it is short enough, and searched piece by piece
    // once it is not.
    std::size_t limit = 0;
    {
        auto& cache = text_cache();
        std::shared_lock lock(cache.mutex);
        limit = kept_text_limit(cache);
    }
    bool keep = true;
    std::string whole;
    whole.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));  // the text is never longer than the file
    PieceSearch pieces{std::string(needle)};
    auto read = chat_text_until(path, whole_file, k_feed_bytes, [&](std::string_view piece) {
        if (keep && whole.size() + piece.size() <= limit) {
            whole.append(piece);
            return true;
        }
        if (keep) {
            for (std::size_t i = 0; i < whole.size(); i += k_feed_bytes)
                pieces.feed(std::string_view(whole).substr(i, k_feed_bytes));
            std::string().swap(whole);
            keep = false;
        }
        pieces.feed(piece);
        return true;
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

bool space_at(std::string_view s, std::size_t i, std::size_t* len) {
    auto d = text::decode_char(s, i);
    *len = d.len;
    return text::is_unicode_space(d.value);
}

}  // namespace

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
        const std::size_t at = text::find_ascii_folded(std::string_view(window_).substr(searched_), needle_);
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
    // Each chat is searched on its own; the hits are put in folder order afterwards.
    std::vector<std::optional<std::string>> snippets(entries->size());
    for_each_in_order(entries->size(), runtime::usable_processors(k_max_search_threads), [&](std::size_t i, std::string& raw_buffer) {
        const fs::path path = threads_folder / (*entries)[i].name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        snippets[i] = search_chat_file(path, st, needle, raw_buffer);
    });
    for (std::size_t i = 0; i < snippets.size(); ++i)
        if (snippets[i]) hits.push_back({{"id", (*entries)[i].id}, {"snippet", std::move(*snippets[i])}});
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

void forget_search_text(const fs::path& path) {
    auto& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(path.string()); it != cache.entries.end()) cache.drop(it);
}

}  // namespace brind::threads
