#pragma once
// Where the screenshot tools keep their pictures.

#include <filesystem>

namespace brind::tools {

// "screenshots" in the root's ".brindlemarsh" folder, made with its parents. When that cannot
// be made: "screenshots" in a 0700 folder of ours, under $XDG_RUNTIME_DIR when it is set and
// usable, else under the data folder, never at a fixed name in the shared temporary folder.
std::filesystem::path screenshots_folder(const std::filesystem::path& root);

}  // namespace brind::tools
