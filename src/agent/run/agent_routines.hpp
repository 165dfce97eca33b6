#pragma once
// Small routines several parts of a turn share: which attached pictures go to the model as
// pictures, how an attachment's size reads, where the text of an Office file lies, whether a
// request asks the agent to use the computer itself, and which of several programs is
// installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/run/agent_turn.hpp"

namespace brind::agent {

// The words of the text (the runs between Unicode white space and the extra separator
// characters) joined with single blanks.
std::string join_words(std::string_view text, std::u32string_view extra_separators = {});

// Any picture up to this size may go to the model as it is.
inline constexpr std::uint64_t k_inline_image_bytes = 3ull * 1024 * 1024;
// PNG and JPEG pictures up to this size go as a scaled-down copy.
inline constexpr std::uint64_t k_inline_scalable_image_bytes = 48ull * 1024 * 1024;

// True for an attachment of kind "image", not SVG, of at most k_inline_image_bytes, or a PNG
// or JPEG of at most k_inline_scalable_image_bytes.
bool image_fits_inline(const Attachment& attachment);

// "500 B", "2 KB" (no decimals), "2.0 MB", "1.5 GB" (one decimal), in units of 1,024.
std::string attachment_size_text(std::uint64_t bytes);

// Where the text of a Word, Excel or PowerPoint file lies inside the document, by its
// extension (ASCII case ignored): "word/document.xml", "xl/sharedStrings.xml and
// xl/worksheets/*.xml" or "ppt/slides/*.xml"; nothing for any other name.
std::optional<std::string_view> office_text_location(std::string_view file_name);

// Whether the request asks the agent to drive the computer itself: one of the computer-use
// phrases stands in the lower-cased text as whole words (hyphens and underscores read as
// blanks).
bool asks_for_computer_use(std::string_view text);

// The first name, in the order given, for which some folder holds an executable regular
// file of exactly that name (symbolic links followed); nothing when none does.
std::optional<std::string> find_first_command(std::span<const std::string> names,
                                              std::span<const std::filesystem::path> folders);

}  // namespace brind::agent
