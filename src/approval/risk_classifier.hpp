#pragma once
// Names the shell commands that can do lasting harm before they run: wiping disks, deleting
// trees, installing software, raising privileges, rewriting history on a remote. A label is a
// plain sentence the user reads in the approval dialog; such a step is never remembered.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brind::approval {

// The label of a risky command, or nothing (an empty or blank command included).
std::optional<std::string> classify_command_risk(std::string_view command);

// Whether a word of `words` names `program`: the bare name, a path ending in it, a name
// behind a backslash, or the name with ".exe".
bool command_names_program(std::span<const std::string> words, std::string_view program);

// Two consecutive words "format" and a drive ("d:").
bool has_drive_format_pair(std::span<const std::string> words);

}  // namespace brind::approval
