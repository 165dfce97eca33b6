#pragma once
// Where the screenshot tools keep their pictures, and the private folders of our own that
// other tools keep short-lived files in.

#include <filesystem>
#include <optional>
#include <string_view>

namespace brind::tools {

// "screenshots" in the root's ".brindlemarsh" folder, made with its parents. When that cannot
// be made: "screenshots" in a 0700 folder of ours, under $XDG_RUNTIME_DIR when it is set and
// usable, else under the data folder, never at a fixed name in the shared temporary folder.
std::filesystem::path screenshots_folder(const std::filesystem::path& root);

// `name` in a 0700 folder of ours, made when missing: "brindlemarsh/{name}" under
// $XDG_RUNTIME_DIR when it is set and usable, else `name` in the data folder; nothing when
// neither can be made a folder of this user that nobody else may enter.
std::optional<std::filesystem::path> private_runtime_folder(std::string_view name);

}  // namespace brind::tools
