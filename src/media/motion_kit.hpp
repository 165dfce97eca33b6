#pragma once
// The motion kit's lookup: the built-in motion-video files by path, the index of every piece
// a run can ask for by name (runtime functions, templates and their layouts, kit files,
// blocks, the user's own blocks, the skill's sections and its references) and `find` over it.
// The index is rebuilt from the tables and the blocks folder on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::media {

inline constexpr std::string_view k_motion_skill_name = "motion-video";

struct KitSkillRow {
    std::string_view name;
    std::string_view text;  // SKILL.md
};

struct KitFileRow {
    std::string_view skill;
    std::string_view path;
    std::string_view content;
};

// Views of the built-in catalogue's tables, in table order; only rows of motion-video are
// ever read from them.
struct KitTables {
    std::vector<KitSkillRow> skills;
    std::vector<KitFileRow> files;
    std::vector<KitFileRow> blocks;
};

struct KitPiece {
    std::string name;
    std::string in;
    std::string about;
    std::string text;
    std::string kind;
};

// One built-in motion-video file by its exact relative path ("SKILL.md" included), or nothing.
std::optional<std::string> find_motion_video_skill_file(const KitTables& kit, std::string_view path);

std::vector<KitPiece> kit_index(const KitTables& kit, const std::optional<std::filesystem::path>& blocks_folder);

// The listing for "" or "*", the best pieces for a query, or the not-found answer.
nlohmann::json find_kit_piece(const KitTables& kit, const std::optional<std::filesystem::path>& blocks_folder,
                              std::string_view query);

// The form queries and names are compared in: trimmed, lower-cased, without "m.", "assets/",
// "blocks/" and "references/" in front and ".html", ".mjs", ".md" and ".js" behind.
std::string normalize_kit_name(std::string_view name);
// One line about a text: white space collapsed, cut after its first sentence, at most 160
// characters.
std::string summarize_kit_text(std::string_view text);

}  // namespace brind::media
