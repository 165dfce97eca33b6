#include "desktop/dispatch/repeat_keys.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace brind::desktop {
namespace {

constexpr std::array<std::string_view, 5> k_tracked_tools = {"desktop_click", "desktop_type", "desktop_drag",
                                                             "desktop_draw", "desktop_sequence"};
constexpr std::array<std::string_view, 6> k_snapped_keys = {"x", "y", "fromX", "fromY", "toX", "toY"};

bool is_snapped_key(std::string_view key) {
    return std::find(k_snapped_keys.begin(), k_snapped_keys.end(), key) != k_snapped_keys.end();
}

// Waits and focus steps change nothing on the desk, so a sequence of them is no loop.
bool counts_as_action(const nlohmann::json& step) {
    if (!step.is_object()) return true;
    const auto it = step.find("action");
    if (it == step.end() || !it->is_string()) return true;
    const std::string_view action = text::trim(it->get_ref<const std::string&>());
    return action != "wait" && action != "focus";
}

nlohmann::json snapped(double v) {
    if (std::isnan(v)) return std::int64_t{0};
    // Saturated so that the product with the grid stays in the signed 64-bit range.
    constexpr std::int64_t k_max_cells = std::numeric_limits<std::int64_t>::max() / k_snap_grid;
    const double cells = std::round(v / double(k_snap_grid));
    std::int64_t whole = 0;
    if (cells >= double(k_max_cells))
        whole = k_max_cells;
    else if (cells <= -double(k_max_cells))
        whole = -k_max_cells;
    else
        whole = static_cast<std::int64_t>(cells);
    return whole * k_snap_grid;
}

}  // namespace

std::optional<std::string> repeat_action_key(std::string_view tool, const nlohmann::json& args) {
    if (std::find(k_tracked_tools.begin(), k_tracked_tools.end(), tool) == k_tracked_tools.end()) return std::nullopt;
    if (!args.is_object()) return std::nullopt;
    nlohmann::json copy = args;
    copy.erase("screenshot");
    if (tool == "desktop_sequence") {
        copy.erase("window");
        copy.erase("screen");
        const auto steps = copy.find("steps");
        if (steps == copy.end() || !steps->is_array()) return std::nullopt;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& step : *steps)
            if (counts_as_action(step)) kept.push_back(step);
        if (kept.empty()) return std::nullopt;
        *steps = std::move(kept);
    }
    return std::string(tool) + " " + copy.dump();
}

void snap_action_coordinates(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) {
            if (element.is_array() && element.size() == 2 && element[0].is_number() && element[1].is_number()) {
                element[0] = snapped(element[0].get<double>());
                element[1] = snapped(element[1].get<double>());
            } else {
                snap_action_coordinates(element);
            }
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_snapped_key(it.key())) {
                if (it->is_number()) *it = snapped(it->get<double>());
            } else {
                snap_action_coordinates(*it);
            }
        }
    }
}

bool note_repeat(RepeatTable& table, std::uint64_t task, const std::string& key,
                 std::chrono::steady_clock::time_point now, std::chrono::seconds window, std::size_t threshold) {
    if (table.task != task) {
        table.sightings.clear();
        table.task = task;
    }
    std::erase_if(table.sightings, [&](const auto& sighting) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - sighting.second) >= window;
    });
    const auto count = static_cast<std::size_t>(std::count_if(
        table.sightings.begin(), table.sightings.end(), [&](const auto& sighting) { return sighting.first == key; }));
    table.sightings.emplace_back(key, now);
    return count + 1 >= threshold;
}

}  // namespace brind::desktop
