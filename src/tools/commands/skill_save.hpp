#pragma once
// use_skill with `save`: copying a built-in skill's file, or every file of one of its folders,
// into the project, so the agent runs or loads it from there without its text passing through
// the conversation. Every write is recorded in the run checkpoint.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/commands/command_services.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// The relative paths of `skill`'s built-in files under `folder`, in table order; empty when
// `folder` names one file or nothing.
std::vector<std::string> builtin_skill_folder_files(const BuiltinSkillFiles& files, std::string_view skill,
                                                    std::string_view folder);

struct SavedSkillFile {
    nlohmann::json reply;
    std::filesystem::path written;
};

// Writes an opened skill file's `text` at `save` (a folder, or a text ending in a separator:
// under the file's own name), after keeping what was there in the run checkpoint.
Result<SavedSkillFile> save_skill_file(const ToolContext& ctx, const nlohmann::json& opened, std::string_view save);

// The use_skill arm: an ordinary open without `save`, else the save flow.
Result<nlohmann::json> tool_use_skill(const SkillLibrary& skills, const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
