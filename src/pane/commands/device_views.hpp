#pragma once
// The pane's device views: the list the interface's device menu shows, and the switch of the
// open pane to a phone or tablet view (or back to the desktop) as three emulation calls.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

inline constexpr std::string_view k_no_room_text = "the device view has no room";
inline constexpr std::string_view k_default_chrome_version = "124.0.0.0";
inline constexpr double k_min_device_side = 64;
inline constexpr double k_max_device_side = 8000;

// The nine views: id, label, width, height, mobile, platform.
nlohmann::json device_list();

// What the page said of itself before a switch; a failed probe leaves both at their defaults.
struct PageProbe {
    std::string ua;
    double dpr = 1;
};
PageProbe probe_of(const Result<nlohmann::json>& answer);

// The Chrome version in a user agent: the run of digits and dots after the first "Chrome/",
// else "124.0.0.0".
std::string chrome_version(std::string_view ua);

struct PaneMethodCall {
    std::string method;
    nlohmann::json params;
};
// The checks of a switch, before the pane is looked at: "unknown device view: {device}" or
// k_no_room_text. True for a phone or tablet view (which probes the page first).
Result<bool> check_device_switch(std::string_view device, double width, double height);
// The three calls of a switch, in order; `probe` is read for phone and tablet views only.
Result<std::vector<PaneMethodCall>> device_view_calls(std::string_view device, double width, double height,
                                                      const PageProbe& probe);

// The command: null when applied or when there is no pane, else the first failing call's text.
Result<void> switch_device_view(const PaneEnv& env, std::string_view device, double width, double height);

}  // namespace brind::pane
