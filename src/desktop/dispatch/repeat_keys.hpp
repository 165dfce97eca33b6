#pragma once
// What the desktop tools remember of the agent's recent actions to notice a loop: a key that
// names one action with its arguments, a coarser key whose coordinates snap to a grid so that
// near-identical actions share it, and a per-task count of a key's recent sightings.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::desktop {

inline constexpr std::int64_t k_snap_grid = 32;

// Sightings of action keys in one task, in order of arrival. Callers hold `mutex` around
// note_repeat.
struct RepeatTable {
    std::mutex mutex;
    std::uint64_t task = 0;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sightings;
};

// "{tool} {compact JSON of the arguments without screenshot}" for the tracked tools
// (desktop_click, desktop_type, desktop_drag, desktop_draw, desktop_sequence); a sequence also
// drops window and screen and keeps only its steps that are not waits or focus steps. Nothing
// for other tools, arguments that are not an object, or a sequence with no step left.
std::optional<std::string> repeat_action_key(std::string_view tool, const nlohmann::json& args);

// Snaps, at any depth, numbers under x, y, fromX, fromY, toX, toY and both numbers of any list
// of exactly two numbers to the nearest multiple of 32 (half away from zero), as integers.
void snap_action_coordinates(nlohmann::json& value);

// Records one sighting of `key` and answers whether it brings the key's count within the last
// `window` to `threshold`. A new task empties the table first.
bool note_repeat(RepeatTable& table, std::uint64_t task, const std::string& key,
                 std::chrono::steady_clock::time_point now, std::chrono::seconds window, std::size_t threshold);

}  // namespace brind::desktop
