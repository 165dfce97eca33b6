#pragma once
// What the launch tool reads before it starts anything: the application menu's desktop entries
// and their scores for a name, an entry's Exec line taken apart into the argument vector it
// stands for (never handed to a shell), the addresses it may hand to the desktop's opener, the
// stem of a target and the windows that count as that program already open.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_launch_schemes_text =
    "desktop_launch opens web, mail and file addresses only (http, https, mailto, file)";

struct MenuEntry {
    std::filesystem::path file;
    std::string stem;  // the file name without ".desktop", ASCII lower-cased
    std::string name;  // Name=, ASCII lower-cased
    std::string exec;  // Exec=, as written
};

// The entry's [Desktop Entry] group; nothing when it is hidden, not shown in menus, of a type
// other than Application, or unreadable.
std::optional<MenuEntry> read_menu_entry(const std::filesystem::path& file);
// 3, 2, 1 or 0 (no match) for a target already ASCII lower-cased.
int menu_entry_score(const MenuEntry& entry, std::string_view lowered_target);
// XDG_DATA_HOME (or ~/.local/share), each folder of XDG_DATA_DIRS, then flatpak's exports.
std::vector<std::filesystem::path> menu_data_folders();
// The first entry of the highest score over every folder's applications; nothing when none matches.
std::optional<MenuEntry> find_menu_entry(std::string_view target);

// The Exec line by the Desktop Entry rules: the string escapes, then arguments split at blanks
// with double quotes and backslash escapes, field codes dropped and %% a percent sign. Fails on
// an unclosed quote and on a line that names no program.
Result<std::vector<std::string>> parse_exec_line(std::string_view exec);

// Whether a "://" address may go to xdg-open: http, https, mailto and file only; otherwise the
// refusal text.
Result<void> check_launch_address(std::string_view target);
// Whether the target is an address rather than a name or a path: it has "://", or it is a
// mail address "mailto:..." (which has no slashes).
bool is_launch_address(std::string_view target);

// The last path component without its last extension ("report.pdf" gives "report", ".bashrc"
// stays whole); the whole target when it has no normal last component.
std::string launch_target_stem(std::string_view target);
// A window counts as the target already open when its application name equals or begins with
// the stem, or its title equals it (ASCII case ignored).
bool window_is_launch_target(const UserWindow& window, std::string_view stem);

}  // namespace brind::desktop
