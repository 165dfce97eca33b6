#pragma once
// Guessing how a project's tests are run from well-known files at the top of its folder.

#include <filesystem>
#include <optional>
#include <string>

namespace brind::state {

// The test command line for the project ("npm test", "cargo test", "python -m pytest", ...)
// or nothing when no rule matches. Only the folder itself is looked at, never subfolders.
// Only reads; every file-system error counts as "not there". Blocks on the file system.
std::optional<std::string> detect_test_command(const std::filesystem::path& project_folder);

}  // namespace brind::state
