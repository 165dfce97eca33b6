#pragma once
// Paths the user clicks in chat text: a relative name, a path with a line and column after
// colons, "./" and "~/" forms, a file address, with quotes or backticks around it. They are
// turned into a path that exists on this computer, shown in the file manager, or let into
// the page's file scope when they are pictures.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::shell {
class FileScope;
}

namespace brind::approval {

inline constexpr std::string_view k_not_found_text = "not found on this PC";
inline constexpr std::string_view k_not_a_picture_text = "not a picture";
inline constexpr std::string_view k_too_large_text = "too large to show";
inline constexpr std::string_view k_folder_gone_text = "that folder is gone";
inline constexpr std::uint64_t k_max_shown_image_bytes = 26'214'400;

// An existing path the clicked text names, relative text tried against `base`; none when
// nothing exists there (web addresses and file addresses with a foreign host included).
std::optional<std::filesystem::path> resolve_link_target(std::string_view text, const std::filesystem::path& base);

// The folders relative text is tried against, in order: the `project` argument when it is
// not blank, else the open project when there is one; then the workspace folder.
std::vector<std::filesystem::path> link_base_folders(const std::optional<std::string>& project,
                                                     const std::optional<std::filesystem::path>& open_project,
                                                     const std::filesystem::path& workspace);

// The first hit of resolve_link_target over the folders, in order.
std::optional<std::filesystem::path> resolve_against_any(std::string_view text,
                                                         const std::vector<std::filesystem::path>& folders);

// Opens the folder (the path itself when it is a folder, else its parent) in the desktop's
// file manager through xdg-open, which runs on its own and is reaped when it ends.
Result<void> open_containing_folder(const std::filesystem::path& path);

// Lets the page show the picture the text names (relative text against `base`): the file it
// finally resolves to must be a regular file with a picture's name and a picture's leading
// bytes, at most k_max_shown_image_bytes long. Answers the path the scope now holds.
Result<std::filesystem::path> allow_shown_image(shell::FileScope& scope, std::string_view text,
                                                const std::filesystem::path& base);

}  // namespace brind::approval
