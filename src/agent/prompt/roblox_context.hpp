#pragma once
// What the prompt says about Roblox work: whether a turn is about Roblox (a project file in
// the folder, or a Roblox word in the conversation) and which of the Roblox command-line
// tools this computer has on its PATH.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::agent {

// How long one search of the PATH is reused.
inline constexpr std::chrono::seconds k_roblox_tool_search_life{300};

// Whether the folder's top level holds a Roblox project file ("default.project.json",
// "wally.toml", "*.rbxl", ...; names compared after ASCII lower-casing). Unreadable: no.
bool has_roblox_project_files(const std::filesystem::path& folder);

// Whether a word of the text (a run of letters and digits) is, ignoring ASCII case, one
// that only Roblox work uses (roblox, luau, rojo, obby, replicatedstorage, ...).
bool mentions_roblox(std::string_view text);

// The six Roblox tools, each present or missing, in their fixed order.
struct RobloxTools {
    std::vector<std::string_view> present;
    std::vector<std::string_view> missing;
};

// Looks the tools up in the directories of PATH (none when it is not set): a tool is present
// when a file of its bare name there is a regular file (a link counts by what it points to)
// that this process may execute. The answer is kept process-wide and reused while it is
// younger than k_roblox_tool_search_life on runtime::clock().
RobloxTools roblox_tools_on_path();
// Forgets the kept answer.
void reset_roblox_tool_search_for_tests();

// The line that names the tools found and missing.
std::string roblox_tool_line(const RobloxTools& tools);

}  // namespace brind::agent
