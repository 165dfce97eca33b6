#pragma once
// Markdown to a PowerPoint deck in memory. Headings and rules cut the answer into sections,
// sections are cut into slides so that none holds more than fits, and every slide is drawn as
// one fixed 16:9 layout (top bar, heading, rule, text box, at most one table, page number),
// with its own layout for an opening title slide.

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace brind::docs {

// The deck's bytes; fails only with the ZIP writer's error.
Result<std::string> markdown_to_pptx(std::string_view markdown);

// The DrawingML runs of a line of inline Markdown at `size` (hundredths of a point) in
// `colour` (RGB hex); `bold` makes every run bold.
// `theme_face` names the theme's own face in every run, for text that shares its box with code.
std::string slide_runs(std::string_view text, int size, bool bold, std::string_view colour, bool theme_face = false);

}  // namespace brind::docs
