#pragma once
// The built-in skill catalogue, embedded in the program at build time from the folder
// "catalogue" beside this module: the skills' SKILL.md texts, the files that come with ten
// of them, the kit media that are fetched on demand (by digest) and the kit's block pages.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/skill_folders.hpp"

namespace brind::knowledge {

struct BuiltinSkillRow {
    std::string_view name;
    std::string_view text;  // the whole SKILL.md, CR LF line ends
};

struct SkillFileRow {
    std::string_view skill;
    std::string_view path;
    std::string_view content;
};

struct KitMediaRow {
    std::string_view skill;
    std::string_view path;
    std::string_view sha256;  // lower-case hexadecimal
};

struct Catalogue {
    std::vector<BuiltinSkillRow> skills;
    std::vector<SkillFileRow> files;
    std::vector<KitMediaRow> media;
    std::vector<SkillFileRow> blocks;
};

// The embedded catalogue, read once; its views live for the whole process.
const Catalogue& builtin_catalogue();

// Reads a packed catalogue (the embedded one, or a test's); rows that do not parse end it.
Catalogue unpack_catalogue(std::string_view packed);

// The entries of the catalogue's skills with instructions, switched off by `off`.
std::vector<SkillInfo> builtin_skills_of(const Catalogue& catalogue, const std::set<std::string>& off);
// The same for the embedded catalogue and the off list in the data folder.
std::vector<SkillInfo> builtin_skills(const DataFolder& data);

// A skill's files: its rows of the files table, then its kit media, in table order.
std::vector<std::string> builtin_skill_file_paths(const Catalogue& catalogue, std::string_view skill);

// Whether a built-in skill has this name (switched off or not).
bool is_builtin_skill_name(std::string_view name);

}  // namespace brind::knowledge
