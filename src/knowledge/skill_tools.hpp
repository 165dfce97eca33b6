#pragma once
// The agent's skill tools: use_skill opens a skill, one of its files or a kit media file;
// save_skill writes a new user skill. For the built-in motion-video skill, use_skill also
// looks the video kit up, keeps a block in the user's library and removes one, through the
// motion kit that the media module supplies.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_folders.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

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

// The most bytes a kit file download may bring: the largest kit file is far smaller, so a
// longer body is a wrong or hostile server, stopped before it fills memory.
inline constexpr std::size_t k_kit_file_cap = 64u << 20;
inline constexpr std::chrono::milliseconds k_kit_download_limit{120'000};

// The limits of one kit file download; tests shorten them.
struct KitDownloadLimits {
    std::size_t cap = k_kit_file_cap;
    std::chrono::milliseconds total = k_kit_download_limit;
};

struct SkillToolServices {
    DataFolder data;
    // Null: the embedded catalogue.
    const Catalogue* catalogue = nullptr;
    // Where kit media come from: "<endpoint>/<skill>/<path>"; empty: from `shipped_media`.
    std::string kit_endpoint;
    // Folders of the kit's media installed with the program ("<folder>/<skill>/<path>"),
    // answered from while no endpoint is set, each file checked against its digest.
    std::vector<std::filesystem::path> shipped_media;
    // Kit media land in "<home>/brindlemarsh-video" when no project is open.
    std::optional<std::filesystem::path> home;
    MotionKit motion;
    // Empty: one GET with `download_limits`.
    KitDownload download;
    KitDownloadLimits download_limits;
};

// use_skill and save_skill; any other name is refused. Raising `stop` ends a kit file
// download at once.
Result<nlohmann::json> run_skill_block_tools(std::string_view tool, const nlohmann::json& args,
                                             const ProjectFolder& project, const SkillToolServices& services,
                                             const runtime::CancelToken& stop = nullptr);

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// One GET with the kit's limits (User-Agent "BRINDLEMARSH"): a status from 400 to 599, a body
// past the cap, the time limit and a raised `stop` are failures.
Result<std::string> download_kit_file(const std::string& address, const runtime::CancelToken& stop = nullptr,
                                      const KitDownloadLimits& limits = {});

}  // namespace brind::knowledge
