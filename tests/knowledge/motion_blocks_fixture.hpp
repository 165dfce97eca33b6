#pragma once
// The motion kit's block pages as the program embeds them, and their index as the kit ships it:
// one entry per bullet of blocks/INDEX.md with its shelf, frame size and length.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/files.hpp"
#include "knowledge/builtin_catalogue.hpp"

namespace brind::testing {

// The shelves of blocks/INDEX.md in order; the page checks have one case for each.
inline const std::vector<std::string> k_motion_block_shelves = {
    "Ring carousels",         "Word rings",           "Orbit carousels",
    "Path carousels",         "Cover-flow carousels", "Showcase",
    "Lower thirds on panels", "Lower thirds on lines", "Moving transitions",
    "Breaking transitions",   "Shader transitions",   "Flash and wipe transitions",
    "Camera moves",           "Code",                 "Charts",
    "Boards, maps and lists", "Light and lens effects", "Backgrounds"};

struct BlockBullet {
    std::string shelf;
    std::string name;
    int width = 0;
    int height = 0;
    double seconds = 0;
    std::string shape;  // landscape, portrait or square
    std::string line;   // the bullet as written
};

inline std::string motion_blocks_index_text() {
    return file_text(in_source("src/knowledge/catalogue/skills/motion-video/blocks/INDEX.md"));
}

// The bullets "- `name` - 4.8s, 1920x1080 landscape. ..." under their "## " shelves; a bullet
// whose spec does not read is kept with zero size, so a test can name it.
inline std::vector<BlockBullet> motion_block_bullets(std::string_view text) {
    std::vector<BlockBullet> out;
    std::string shelf;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at = end + 1;
        if (line.starts_with("## ")) {
            shelf = std::string(line.substr(3));
            continue;
        }
        if (!line.starts_with("- `")) continue;
        BlockBullet b{shelf, {}, 0, 0, 0, {}, std::string(line)};
        const std::size_t close = line.find('`', 3);
        if (close == std::string_view::npos) continue;
        b.name = std::string(line.substr(3, close - 3));
        std::string_view rest = line.substr(close + 1);
        if (rest.starts_with(" - ")) rest.remove_prefix(3);
        const std::size_t s = rest.find("s, ");
        const std::size_t x = rest.find('x');
        const std::size_t space = rest.find(' ', x == std::string_view::npos ? 0 : x);
        const std::size_t stop = rest.find(". ");
        if (s != std::string_view::npos && x != std::string_view::npos && space != std::string_view::npos &&
            stop != std::string_view::npos && s < x && space < stop) {
            const std::string seconds(rest.substr(0, s));
            std::from_chars(rest.data() + s + 3, rest.data() + x, b.width);
            std::from_chars(rest.data() + x + 1, rest.data() + space, b.height);
            b.seconds = std::stod(seconds);
            b.shape = std::string(rest.substr(space + 1, stop - space - 1));
        }
        out.push_back(std::move(b));
    }
    return out;
}

// The embedded page of block `name`; none when the catalogue has no such row.
inline std::optional<std::string> embedded_block_page(std::string_view name) {
    const std::string path = "blocks/" + std::string(name) + ".html";
    for (const auto& row : knowledge::builtin_catalogue().blocks)
        if (row.skill == "motion-video" && row.path == path) return std::string(row.content);
    return std::nullopt;
}

}  // namespace brind::testing
