#pragma once
// What the skill tools reach, as set-up builds it: the data folder, the home folder, the kit's
// media endpoint and the motion kit's lookup and block store from the media module.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_tools.hpp"
#include "media/motion_kit.hpp"

namespace brind::app {

// Views of the catalogue's tables for the motion kit; `catalogue` must outlive them.
media::KitTables kit_tables(const knowledge::Catalogue& catalogue);

// The motion kit's answers over `kit`, each with the blocks folder of the data folder it is handed.
knowledge::MotionKit motion_kit(std::shared_ptr<const media::KitTables> kit);

// Where the kit's media files installed with the program may be, in the order they are tried.
std::vector<std::filesystem::path> installed_kit_media_folders();

// The skill tools' services over `catalogue` (the embedded one but in tests), which must outlive them.
std::shared_ptr<const knowledge::SkillToolServices> skill_tool_services(
    const std::optional<std::filesystem::path>& data, const knowledge::Catalogue& catalogue = knowledge::builtin_catalogue());

}  // namespace brind::app
