#pragma once
// Skills: instruction packs from three places, the built-in catalogue, the user's personal
// skills folder ("<data>/skills") and the open project's (".brindlemarsh/skills"). A user skill
// is a folder holding a SKILL.md (front matter with `name` and `description`, then Markdown
// instructions) and any files that come with it; a ".off" file in it switches it off. Every
// read goes to the disk again; writers serialise on one process-wide lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/memory_notes.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

inline constexpr std::string_view k_scope_builtin = "builtin";
inline constexpr std::string_view k_scope_personal = "personal";
inline constexpr std::string_view k_scope_project = "project";

struct SkillInfo {
    std::string name;
    std::string description;
    std::string scope;  // builtin, personal or project
    bool enabled = true;
    std::optional<std::string> path;  // the folder of a user skill
    std::vector<std::string> files;   // relative, "/" separators
    std::string instructions;
};

// The record for the page: name, description, scope, enabled, path, files, and with
// `with_instructions` the instructions last.
nlohmann::ordered_json skill_info_json(const SkillInfo& skill, bool with_instructions = false);

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string instructions;
};

FrontMatter parse_skill_front_matter(std::string_view text);
std::string format_skill_md(std::string_view name, std::string_view description, std::string_view instructions);

std::mutex& skills_write_lock();

// The folder a scope keeps its skills in; "builtin" and anything else are refused.
Result<std::filesystem::path> skill_scope_dir(std::string_view scope, const DataFolder& data,
                                              const ProjectFolder& project);

std::optional<SkillInfo> load_skill_folder(const std::filesystem::path& folder, std::string_view scope);
std::vector<SkillInfo> scan_skills_folder(const std::filesystem::path& folder, std::string_view scope);

std::optional<std::filesystem::path> builtin_skill_switches_path(const DataFolder& data);
// The names of switched-off built-in skills; a missing or damaged file gives none.
std::set<std::string> load_builtin_skill_switches(const DataFolder& data);

// The project's skills, the personal ones, then the built-in catalogue; a name taken by an
// earlier entry hides later ones.
std::vector<SkillInfo> collect_skill_entries(const DataFolder& data, const ProjectFolder& project);
std::optional<SkillInfo> find_skill_entry(const DataFolder& data, const ProjectFolder& project, std::string_view name);
std::vector<SkillInfo> list_skill_entries(const DataFolder& data, const ProjectFolder& project);

// Validates and writes a user skill's SKILL.md; the skill as read back, without instructions.
Result<SkillInfo> write_user_skill(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                   std::string_view name, std::string_view description,
                                   std::string_view instructions);

// Removes a user skill's folder, addressed by folder name; built-in skills have no folder.
Result<void> skills_delete(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                           std::string_view name);

// Switches a skill on or off: a built-in one in the off list, a user one (by folder name)
// with its ".off" marker.
Result<void> skills_set_enabled(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                std::string_view name, bool on);

}  // namespace brind::knowledge
