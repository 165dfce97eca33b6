#pragma once
// Small routines several parts of a turn share: which attached pictures go to the model as
// pictures, where the text of an Office file lies, whether a request asks the agent to use
// the computer itself, which of several programs is installed, and the callback through
// which a run shows lines of console output.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/run/agent_turn.hpp"
#include "tools/tool_context.hpp"

namespace brind::agent {

class EventEmitter;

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

// Shows one line of console output as a `console_line` event of the session, with the
// stream's name ("stdout", "stderr").
void forward_console_line(EventEmitter& events, std::string_view session_id, std::string_view stream,
                          std::string_view line);

// The same bound to a run's emitter and session, as the sink a tool call writes its output
// lines to. It keeps the emitter alive as long as it lives.
tools::OutputSink console_line_sink(std::shared_ptr<EventEmitter> events, std::string session_id);

}  // namespace brind::agent
