#pragma once
// How much of a tool's result enters the conversation. Every character in the history costs
// context on every later step, so results past a limit keep their beginning and end around a
// marker that says how to see the rest; with a project folder an oversized result is first
// saved whole under .brindlemarsh/results so the marker can point at it. Never fails: a file
// error only gives the plain form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat_message.hpp"

namespace brind::agent {

// What stands where a long result was cut: read_file's and use_skill's say how to read the
// rest, every other tool's how to narrow the call.
inline constexpr std::string_view k_read_file_marker =
    "\n... (trimmed for the conversation; read the rest with read_file offset/limit) ...\n";
inline constexpr std::string_view k_use_skill_marker =
    "\n... (trimmed for the conversation; to read the rest, call use_skill again with file and save:<path>, then "
    "read that file with read_file offset/limit) ...\n";
inline constexpr std::string_view k_other_marker =
    "\n... (trimmed for the conversation; the middle is not shown - narrow the call, such as a more specific grep or "
    "command, to see it) ...\n";

// The text cut to `limit` characters (Unicode scalar values) around `marker`: the first two
// thirds of the room, the marker, the rest from the end. Within the limit: unchanged.
std::string fit_text_keep_ends(std::string_view text, std::size_t limit, std::string_view marker);

// The tool message for a result, fitted to the tool's limit.
llm::ChatMessage tool_result_message(std::string_view call_id, std::string_view tool_name, std::string_view text);

// The same, saving an oversized result in the project first.
llm::ChatMessage tool_result_message_with_spill(const std::optional<std::filesystem::path>& project_folder,
                                                std::string_view call_id, std::string_view tool_name,
                                                std::string_view text);

// Starts the process-wide numbering of saved results again at 000.
void reset_spill_counter_for_tests();

}  // namespace brind::agent
