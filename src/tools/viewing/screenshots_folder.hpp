#pragma once
// Where the screenshot tools keep their pictures, the private folders of our own that other
// tools keep short-lived files in, and the new files pictures are written to. A picture of the
// screen can hold anything the user sees, so none is readable by, or plantable for, another
// user of the machine.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::tools {

// "screenshots" (0700) in the root's ".brindlemarsh" folder, made when missing; each of the
// two must be a real folder of this user, never a link. Otherwise, and without a root:
// "screenshots" in a 0700 folder of ours, under $XDG_RUNTIME_DIR when it is set and usable,
// else under the data folder, never at a fixed name in the shared temporary folder.
std::filesystem::path screenshots_folder(const std::filesystem::path& root);

// `name` in a 0700 folder of ours, made when missing: "brindlemarsh/{name}" under
// $XDG_RUNTIME_DIR when it is set and usable, else `name` in the data folder; nothing when
// neither can be made a folder of this user that nobody else may enter.
std::optional<std::filesystem::path> private_runtime_folder(std::string_view name);

// A new empty file (0600) at `path`, or beside it with "-1", "-2"... before the extension when
// that name is taken, made exclusively and never through a link, so that no other file is ever
// opened or replaced; its path and descriptor. Error: the system's reason.
Result<std::pair<std::filesystem::path, process::UniqueFd>> open_new_file(const std::filesystem::path& path);
// Writes `bytes` to a new temporary file beside `path` and, once it is whole, gives it the
// name `path` (or the next free one as open_new_file picks it), never replacing a file; its
// path. A failed write leaves no file behind.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brind::tools
