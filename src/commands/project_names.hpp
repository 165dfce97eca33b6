#pragma once
// The rules a new folder name must obey wherever the program creates or renames a folder
// for the user, and the small commands that store one preference each.
//
// The rules follow the Windows naming limits so that a project made here can be opened
// there too; each refusal is a sentence for the user.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {
class AppState;
}

namespace brind::commands {

// `s` between curly quotes, as the folder messages quote a name.
inline std::string curly_quoted(std::string_view s) { return "\u201C" + std::string(s) + "\u201D"; }

inline constexpr std::size_t k_folder_name_limit = 120;

// Nothing when the trimmed name can be used, else the message of the first rule it breaks.
std::optional<std::string> validate_folder_name(std::string_view name);

// The name rules, then (with a non-blank parent) "A folder named “{name}” is already there."
// when something is at parent/name. Nothing when the name can be used.
std::optional<std::string> check_project_name(std::optional<std::string_view> parent, std::string_view name);

// The preference setters change only their own keys, without the normaliser, through
// SettingsStore::update: a failed write leaves the live record as it was and is the
// error.
// Sets controlPrompted; writes only when it was not set yet.
Result<void> control_prompt_seen(state::AppState& state, const std::filesystem::path& data_dir);
// 0, 2, 5, 10 or 30, else "{minutes} minutes is not one of the offered waits".
Result<void> set_ask_wait(state::AppState& state, const std::filesystem::path& data_dir, std::uint32_t minutes);
// With `automatic`: 8 helpers and swarmAuto. Otherwise 0 or 2..8, else
// "{workers} helpers is not one of the offered sizes".
Result<void> set_swarm_workers(state::AppState& state, const std::filesystem::path& data_dir,
                               std::uint32_t workers, std::optional<bool> automatic);
Result<void> set_prompt_suggestions(state::AppState& state, const std::filesystem::path& data_dir, bool on);

}  // namespace brind::commands
