#pragma once
// Paths from the page or the agent, resolved against where the user works: the open
// project, or the workspace folder when none is open.

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace brind::state {

class AppState;

// The open project's ".brindlemarsh/attachments" folder, else "attachments" in `data_dir`,
// else (no project, no data folder) "no app data dir". Not created here.
Result<std::filesystem::path> attachments_dir(const AppState& state, const std::optional<std::filesystem::path>& data_dir);
// The same in the data folder fixed at start, for callers that have no services.
Result<std::filesystem::path> attachments_dir(const AppState& state);

// The folder relative paths are taken from: the open project, else the workspace folder
// of the settings.
std::filesystem::path current_root(const AppState& state);

// The input resolved against the current root, unconfined (resolve_in_workspace); the only
// error is "path is empty".
Result<std::filesystem::path> resolve_in_project(const AppState& state, std::string_view input);

// A path a document or image command may read: the input resolved as by
// resolve_in_project, accepted only when it lies in the current root, in the attachments
// folder or in the data folder's attachments folder (compared component by component
// after resolving links), else "path is outside the project". A path outside those that
// cannot be resolved (a missing file, the empty input) gives the OS's error text.
Result<std::filesystem::path> resolve_readable_path(const AppState& state, std::string_view input);

}  // namespace brind::state
