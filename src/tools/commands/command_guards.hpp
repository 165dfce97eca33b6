#pragma once
// What run_command does around the run itself: refusing searches over a whole drive (they
// always hit the cut-off), putting the motion-video kit back before one of its scripts runs,
// and telling the interface about a local development server a background command printed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/commands/command_services.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// Whether `command` searches or lists recursively from the root of a drive (or, for find and
// tree, from "/").
bool searches_whole_drive(std::string_view command);

// The refusal run_command fails with when searches_whole_drive is true.
std::string_view whole_drive_refusal();

// The kit: the motion-video files directly under assets/, as (name without assets/, text).
std::vector<std::pair<std::string, std::string>> motion_kit_files(const BuiltinSkillFiles& files);

// Writes each kit file into `video_folder` that is missing or differs from the built-in copy
// (line ends aside), first keeping the user's version in the run checkpoint. The names
// written, in kit order; a file that cannot be kept or written is left alone and not named.
std::vector<std::string> restore_motion_kit(const ToolContext& ctx, const std::filesystem::path& video_folder,
                                            const BuiltinSkillFiles& files);

// Adds `kit_restored` to an object result when `names` is not empty.
void add_kit_restored_note(nlohmann::json& result, const std::vector<std::string>& names);

// The first local server address in `output` (escape codes removed), by prefix order.
std::optional<std::string> find_dev_server_url(std::string_view output);

// Emits "dev-server-url" {url, session} when the result's `output` names a local server and
// the context has an application handle.
void announce_dev_server_url(const ToolContext& ctx, const nlohmann::json& result);

}  // namespace brind::tools
