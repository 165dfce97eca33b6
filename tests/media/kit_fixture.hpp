#pragma once
// A motion kit read from a folder of tests/media/kit_fixtures into the tables the kit reads:
// SKILL.md, the block pages "blocks/<name>.html" and every other file in path order. The
// fixtures are written with LF line ends; the CR LF copy is made from them on load, as the
// built-in kit stores its texts.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "media/motion_kit.hpp"

namespace brind::testing {

enum class LineEnds { lf, crlf };

inline std::string with_line_ends(std::string text, LineEnds ends) {
    if (ends == LineEnds::lf) return text;
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class FixtureKit {
public:
    explicit FixtureKit(const std::string& name = "kit", LineEnds ends = LineEnds::lf) {
        const std::filesystem::path root = in_source("tests/media/kit_fixtures/" + name);
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file()) paths.push_back(entry.path().lexically_relative(root));
        std::ranges::sort(paths);
        for (const auto& relative : paths) {
            std::ifstream in(root / relative, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            add(relative.generic_string(), with_line_ends(std::move(text), ends));
        }
    }

    // Adds or replaces one file of the kit (SKILL.md, a block page or any other file).
    void add(const std::string& path, std::string text) {
        const std::string& kept = strings_.emplace_back(path);
        const std::string& content = strings_.emplace_back(std::move(text));
        if (path == "SKILL.md") {
            std::erase_if(tables_.skills, [](const media::KitSkillRow& r) { return r.name == media::k_motion_skill_name; });
            tables_.skills.push_back({media::k_motion_skill_name, content});
            return;
        }
        const bool page = path.starts_with("blocks/") && path.ends_with(".html");
        auto& table = page ? tables_.blocks : tables_.files;
        for (auto& row : table)
            if (row.skill == media::k_motion_skill_name && row.path == path) {
                row.content = content;
                return;
            }
        table.push_back({media::k_motion_skill_name, kept, content});
    }

    // A row of another skill, placed before the kit's own rows.
    void add_other_skill_row(const std::string& skill, const std::string& path, const std::string& text) {
        const std::string& s = strings_.emplace_back(skill);
        const std::string& p = strings_.emplace_back(path);
        const std::string& c = strings_.emplace_back(text);
        tables_.files.insert(tables_.files.begin(), {s, p, c});
        tables_.skills.insert(tables_.skills.begin(), {s, c});
    }

    const media::KitTables& tables() const { return tables_; }

private:
    std::deque<std::string> strings_;
    media::KitTables tables_;
};

}  // namespace brind::testing
