#pragma once
// Search over the message texts of one side's or project's stored chats, several chats at a
// time on a few threads, the hits in folder order. The texts of each chat file are kept in a
// process-wide cache (one copy per file) that stays valid while the file is the same file
// with the same size, modification and change times; the cache lock is held shared for a
// lookup and the search of the text found, and alone for an insert, never while a file is
// read, so one slow file stalls no other search. The cache keeps within a bound, dropping
// the least recently used texts first (near enough) and keeping a small note that the
// file parses; a chat whose text is too long to keep (an eighth of the bound) or was dropped
// is read and searched in pieces each time, so that no chat is ever held whole. A chat whose
// raw bytes cannot hold the query is not parsed at all.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

// The snippet around a match at byte `at` of length `len` in `text`: from 20 characters before
// the match (moved forward to just after a white space when it falls inside a word) to 90
// characters after it, white space runs made single spaces, "*", "#" and "`" removed, and "…"
// at each end that cuts the text.
std::string search_snippet(std::string_view text, std::size_t at, std::size_t len);

// The first match of a needle in a text handed over in pieces, and the snippet that
// search_snippet gives for it over the whole text, while holding only the piece at hand and
// a few hundred bytes around the match.
class PieceSearch {
public:
    explicit PieceSearch(std::string needle);  // ASCII-lower-cased, not empty
    void feed(std::string_view piece);
    // After the last piece: the snippet of the first match, or none.
    std::optional<std::string> finish() const;
    // True once the match and all the text its snippet takes are in: later pieces change nothing.
    bool complete() const { return full_; }

private:
    // Enough bytes for the 21 characters the snippet may look at before the match, and for
    // the 90 after it and one more to tell whether the text goes on.
    static constexpr std::size_t k_lead_bytes = 100;
    static constexpr std::size_t k_tail_bytes = 91 * 4;

    std::string needle_;
    std::string window_;         // the text from some point on: its start, or k_lead_bytes or more before any match
    std::size_t searched_ = 0;   // no match starts in the window before this
    std::optional<std::size_t> match_;
    bool full_ = false;          // the window holds the match and all of the snippet's text after it
};

// The hits [{"id","snippet"}] in folder order; a blank query gives [] without reading a file.
nlohmann::json search_thread_texts(const std::filesystem::path& threads_folder,
                                   std::optional<std::string_view> project, std::optional<std::string_view> side,
                                   std::string_view query);

inline constexpr std::size_t k_search_cache_budget = 64 * 1024 * 1024;

// The bytes the search cache holds by its own count: texts, paths and a fixed cost per entry.
std::size_t search_cache_bytes();

// Sets the cache's bound (k_search_cache_budget at first) and drops entries down to it.
void set_search_cache_budget(std::size_t bytes);

// Drops what the cache knows of the chat file at `path`, if anything.
void forget_search_text(const std::filesystem::path& path);

}  // namespace brind::threads
