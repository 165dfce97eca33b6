#pragma once
// Which installed Chromium-family browser the headless features start: the first of one fixed
// list of candidate paths (Edge, Chrome and Brave in their Windows, macOS and Linux places,
// and Chromium on Linux) that is a regular file. PATH is never searched and nothing is cached,
// so a browser installed while the program runs is found on the next call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brind::tools {

// The candidates in order of preference: those under the folders that ProgramFiles(x86),
// ProgramFiles and LOCALAPPDATA name (when set and valid UTF-8), then the fixed absolute paths
// taken under `root` ("/" outside tests).
std::vector<std::filesystem::path> chromium_candidates(const std::filesystem::path& root = "/");

// The first candidate whose status, following links, says regular file; nothing otherwise.
std::optional<std::filesystem::path> find_chromium_browser(const std::filesystem::path& root = "/");

// The start of a command line that runs `browser` headless with `profile` as its own profile
// folder, nothing of the user's (no first-run pages, extensions or sound); each use adds its own
// flags and the address.
std::vector<std::string> headless_browser_arguments(const std::filesystem::path& browser,
                                                    const std::filesystem::path& profile);

}  // namespace brind::tools
