#pragma once
// Importing a skill made elsewhere: a SKILL.md or other Markdown file, a skill folder with its
// files, or a link to a skill file (a GitHub "blob" page is read from its raw address). The
// import is written as a user skill with this program's own front matter.

#include <string>
#include <string_view>

#include "knowledge/skill_folders.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

// The web and raw-content addresses of the code host, scheme included, no final "/".
struct SkillHosts {
    std::string github_web = "https://github.com";
    std::string github_raw = "https://raw.githubusercontent.com";
};

inline constexpr std::size_t k_import_download_bytes = 64'096;
inline constexpr std::size_t k_import_files = 60;
inline constexpr std::uintmax_t k_import_bytes = 4'194'304;

// The address a link is read from: a blob page's raw address, any other link unchanged.
std::string skill_download_address(std::string_view link, const SkillHosts& hosts);

Result<SkillInfo> skills_import(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                std::string_view source, const SkillHosts& hosts = {});

}  // namespace brind::knowledge
