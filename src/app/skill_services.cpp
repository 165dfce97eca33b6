#include "app/skill_services.hpp"

#include "media/motion_blocks.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#ifndef BRIND_KIT_ENDPOINT
#define BRIND_KIT_ENDPOINT ""
#endif

#include <system_error>

namespace brind::app {

media::KitTables kit_tables(const knowledge::Catalogue& catalogue) {
    media::KitTables kit;
    for (const auto& row : catalogue.skills)
        if (row.name == media::k_motion_skill_name) kit.skills.push_back({row.name, row.text});
    for (const auto& row : catalogue.files)
        if (row.skill == media::k_motion_skill_name) kit.files.push_back({row.skill, row.path, row.content});
    for (const auto& row : catalogue.blocks)
        if (row.skill == media::k_motion_skill_name) kit.blocks.push_back({row.skill, row.path, row.content});
    return kit;
}

knowledge::MotionKit motion_kit(std::shared_ptr<const media::KitTables> kit) {
    knowledge::MotionKit motion;
    motion.find = [kit](const knowledge::DataFolder& data, std::string_view words) -> Result<nlohmann::json> {
        return media::find_kit_piece(*kit, media::blocks_folder_of(data), text::trim(words));
    };
    motion.save_block = [kit](const knowledge::DataFolder& data, const std::filesystem::path& project,
                              std::string_view folder) { return media::save_motion_block(*kit, data, project, folder); };
    motion.remove_block = media::remove_motion_block;
    motion.own_blocks_section = media::list_own_motion_blocks;
    motion.own_block_page = media::read_own_block_page;
    return motion;
}

std::vector<std::filesystem::path> installed_kit_media_folders() {
    std::vector<std::filesystem::path> out;
    // Installed, the program is "<prefix>/bin/brindlemarsh" and the media sit in
    // "<prefix>/share/brindlemarsh/kit-media"; the running file, not an AppImage's image.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(self.parent_path().parent_path() / "share" / "brindlemarsh" / "kit-media");
#ifdef BRIND_SOURCE_KIT_MEDIA
    // A program run from its build folder takes the checkout's copy.
    out.emplace_back(BRIND_SOURCE_KIT_MEDIA);
#endif
    return out;
}

std::shared_ptr<const knowledge::SkillToolServices> skill_tool_services(const std::optional<std::filesystem::path>& data,
                                                                        const knowledge::Catalogue& catalogue) {
    auto services = std::make_shared<knowledge::SkillToolServices>();
    services->data = data;
    services->catalogue = &catalogue;
    services->home = state::home_folder();
    // A build setting: empty until a kit-media server is deployed, and the media then come
    // from the copies installed with the program.
    services->kit_endpoint = BRIND_KIT_ENDPOINT;
    services->shipped_media = installed_kit_media_folders();
    services->motion =
        motion_kit(std::make_shared<const media::KitTables>(kit_tables(catalogue)));
    return services;
}

}  // namespace brind::app
