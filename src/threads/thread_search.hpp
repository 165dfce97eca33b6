#pragma once
// Search over the message texts of one side's or project's stored chats. The texts of each
// chat file are kept in a process-wide cache (one shared copy per file) that stays valid
// while the file's size and modification time are unchanged; the cache lock is held only for
// a lookup or an insert, never while a file is read, so one slow file stalls no other search.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

// The first byte offset at which `needle` occurs in `haystack` with ASCII letters folded;
// npos when it does not. `needle` must already be ASCII-lower-cased.
std::size_t find_ascii_folded(std::string_view haystack, std::string_view needle);

// The snippet around a match at byte `at` of length `len` in `text`: from 20 characters before
// the match (moved forward to just after a white space when it falls inside a word) to 90
// characters after it, white space runs made single spaces, "*", "#" and "`" removed, and "…"
// at each end that cuts the text.
std::string search_snippet(std::string_view text, std::size_t at, std::size_t len);

// The hits [{"id","snippet"}] in folder order; a blank query gives [] without reading a file.
nlohmann::json search_thread_texts(const std::filesystem::path& threads_folder,
                                   std::optional<std::string_view> project, std::optional<std::string_view> side,
                                   std::string_view query);

// The bytes of text the search cache holds (for measurements).
std::size_t search_cache_bytes();

}  // namespace brind::threads
