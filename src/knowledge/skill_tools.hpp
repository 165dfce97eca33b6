#pragma once
// The agent's skill tools: use_skill opens a skill, one of its files or a kit media file;
// save_skill writes a new user skill. For the built-in motion-video skill, use_skill also
// looks the video kit up, keeps a block in the user's library and removes one, through the
// motion kit that the media module supplies.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_folders.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

inline constexpr std::string_view k_motion_skill = "motion-video";
inline constexpr std::string_view k_no_motion_kit = "the motion kit is not available in this build yet";

// What the motion kit's code answers for motion-video. An empty member answers
// k_no_motion_kit (find, save_block, remove_block) or adds nothing (the others).
struct MotionKit {
    std::function<Result<nlohmann::json>(const DataFolder& data, std::string_view words)> find;
    std::function<Result<nlohmann::json>(const DataFolder& data, const std::filesystem::path& project,
                                         std::string_view folder)>
        save_block;
    std::function<Result<nlohmann::json>(const DataFolder& data, std::string_view name)> remove_block;
    // The section "blocks/INDEX.md" gains for the user's own blocks; "" when there are none.
    std::function<std::string(const DataFolder& data)> own_blocks_section;
    // A user block page for "blocks/<name>.html", or nothing.
    std::function<std::optional<std::string>(const DataFolder& data, std::string_view path)> own_block_page;
};

// One blocking GET of a kit file: the body, or the failure's text.
using KitDownload = std::function<Result<std::string>(const std::string& address)>;

struct SkillToolServices {
    DataFolder data;
    // Null: the embedded catalogue.
    const Catalogue* catalogue = nullptr;
    // Where kit media come from: "<endpoint>/<skill>/<path>"; empty: nowhere.
    std::string kit_endpoint;
    // Kit media land in "<home>/brindlemarsh-video" when no project is open.
    std::optional<std::filesystem::path> home;
    MotionKit motion;
    // Empty: one GET with a 120-second limit.
    KitDownload download;
};

// use_skill and save_skill; any other name is refused.
Result<nlohmann::json> run_skill_block_tools(std::string_view tool, const nlohmann::json& args,
                                             const ProjectFolder& project, const SkillToolServices& services);

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// One GET with the kit's limits (120 seconds, User-Agent "BRINDLEMARSH").
Result<std::string> download_kit_file(const std::string& address);

}  // namespace brind::knowledge
