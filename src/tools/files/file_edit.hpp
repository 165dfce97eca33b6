#pragma once
// Exact-string edits of a text file: every edit applies or none does, a file whose line breaks
// are all CRLF keeps them, and a failure tells the model where its near miss lies.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

// Files from this size on are refused before they are read.
inline constexpr std::uint64_t k_edit_max_bytes = 10 * 1024 * 1024;

struct EditSpec {
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};

// A stretch of the text that the edits changed, in bytes: where it was in the text before
// them and where it is in the text after them.
struct ChangedSpan {
    std::size_t old_begin = 0, old_end = 0;
    std::size_t new_begin = 0, new_end = 0;
};

struct EditOutcome {
    std::string display_text;  // the new text; LF breaks for a file whose breaks were all CRLF
    std::string file_text;     // what is written: display_text, CRLF put back where it was
    std::uint64_t replacements = 0;
    std::string old_display_text;    // the text before the edits, in the same line breaks
    std::vector<ChangedSpan> spans;  // in order, apart from each other
};

struct AppliedEdits {
    std::string text;
    std::uint64_t replacements = 0;
    std::vector<ChangedSpan> spans;
};

// `edits` (an array, or a string holding one) or else the top-level old_string, new_string
// and replaceAll.
Result<std::vector<EditSpec>> parse_edit_list(const nlohmann::json& args);
Result<EditSpec> parse_one_edit(const nlohmann::json& edit);

// The edits in order on `text`; the error is the reason for the model, without the path. In a
// text whose breaks are all CRLF the edits are turned into their LF forms, which they keep.
std::expected<EditOutcome, std::string> apply_edits_keeping_crlf(std::string_view text, std::vector<EditSpec>& edits);
std::expected<AppliedEdits, std::string> apply_edits(std::string_view text, const std::vector<EditSpec>& edits);

// A line as a hint shows it: trimmed, cut to 120 characters with "…".
std::string edit_hint_excerpt(std::string_view line);

// Numbered lines around each edited place of the new text ("" when nothing was inserted).
std::string edit_after_excerpt(std::string_view display_text, const std::vector<EditSpec>& edits);

// The changed places as whole numbered lines, as a unified diff shows them: one object per
// hunk with `oldStart`, `oldLines`, `newStart`, `newLines` and its `lines` (" kept",
// "-taken out", "+put in"), two kept lines around each change; hunks whose kept lines would
// meet are one.
nlohmann::json edit_change_hunks(std::string_view before, std::string_view after, const std::vector<ChangedSpan>& spans);

// "{path}: {reason}"
Error edit_failure_message(const std::filesystem::path& path, std::string_view reason);

// The edit_file tool: `path` and the edits; result `ok`, `path`, `replacements`, `after`,
// `changes` (edit_change_hunks).
ToolResult tool_edit_file(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
