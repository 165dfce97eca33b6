#pragma once
// Short tips for applications that trip the agent up in the same ways again and again, given
// with a desktop result at most once per task for each kind of application.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::desktop {

inline constexpr std::string_view k_paint_tips =
    "Paint tips: (1) Shapes default to No fill and fill with Color 2 (outline = Color 1). (2) "
    "Right-clicking a color swatch does not set Color 2: click the 'Color 2' radio button first, and "
    "then the swatch, or draw the outlines and pour the color in, with the 'Fill' bucket. (3) The shape "
    "tools take a simple two-point drag from the top-left corner to the bottom-right corner. (4) Never "
    "press Escape after drawing a shape: in Windows 11 Paint, Escape deletes the uncommitted shape; "
    "commit it by clicking the next tool or anywhere outside its handles. (5) Avoid desktop_find while "
    "the 'Edit colors' dialog is open (it can stall); pick the standard swatches by their names instead.";
inline constexpr std::string_view k_drawing_tips =
    "Drawing tips: (1) Pick tools, brushes and palette swatches by name with desktop_find/desktop_click when "
    "exposed. (2) Use simple 2-point desktop_drag strokes for geometric shapes. (3) Avoid repeating tiny coordinate "
    "tweaks \u2014 if an edit looks wrong, undo once cleanly or switch tools.";
inline constexpr std::string_view k_calculator_tip =
    "Calculator tip: read the display value with desktop_find instead of taking repeated screenshots.";
inline constexpr std::string_view k_calculator_display_tip =
    "Calculator tip: read the display value instantly with desktop_find name: \"Display\" instead of taking repeated "
    "screenshots.";
inline constexpr std::string_view k_files_tip =
    "Files tip: single-clicking a file selects it (do not double-click); press F2 then desktop_type with submit: true "
    "to rename.";
inline constexpr std::string_view k_finder_tip =
    "Finder tip: single-clicking an item selects it; press Return then desktop_type with submit: true to rename.";
inline constexpr std::string_view k_explorer_tip =
    "Explorer tip: single-clicking a file selects it (do not double-click); press F2 then desktop_type with submit: "
    "true to rename.";

// The tips given in one task. Callers hold `mutex` while they choose.
struct AppTipsTable {
    std::mutex mutex;
    std::uint64_t task = 0;
    std::vector<std::string> given;
};

// The process's table.
AppTipsTable& app_tips_table();

// The tip for the application and title, unless this task was already given one of its kind.
// The caller holds the table's mutex.
std::optional<std::string> choose_app_tip(AppTipsTable& table, std::uint64_t task, std::string_view app_name,
                                          std::string_view title);
// The same under the process table's lock.
std::optional<std::string> app_tip_for(std::uint64_t task, std::string_view app_name, std::string_view title);

}  // namespace brind::desktop
