#pragma once
// From an X11 window to the accessible objects of its application, and the bounded walk of
// their trees. The X11 facts come from the desktop side through DesktopFacts, so this module
// holds no X11 connection of its own.

#include "a11y/atspi.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::a11y {

inline constexpr std::size_t k_walk_node_limit = 3000;
inline constexpr std::size_t k_walk_child_limit = 300;

inline constexpr std::string_view k_window_gone = "that window is gone";
inline constexpr std::string_view k_no_shared_controls =
    "that window's app does not share its controls (it may only do so once accessibility is on, or it draws its "
    "own): use take_screenshot target \"screen\" and click by x/y instead";

struct DeskRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct DeskPoint {
    std::int32_t x = 0, y = 0;
};

// What the accessibility requests need of X11, filled by the desktop side (and by the tests).
// Every function may be called from a worker thread.
struct DesktopFacts {
    // The window's origin translated to the root window; nothing when the window is gone or
    // there is no X11 connection.
    std::function<std::optional<DeskPoint>(std::uint32_t window)> window_origin;
    // The window's frame on the root, decorations included; nothing when it is gone.
    std::function<std::optional<DeskRect>(std::uint32_t window)> window_frame;
    // The first value of _NET_WM_PID, 0 when absent.
    std::function<std::uint32_t(std::uint32_t window)> window_pid;
    // _NET_WM_NAME, else WM_NAME (trimmed UTF-8; empty when neither is set).
    std::function<std::string(std::uint32_t window)> window_title;
    // The top user window of another process under a desk point.
    std::function<std::optional<std::uint32_t>(double x, double y)> window_at_point;
    // Whether a process is stopped (a window that cannot answer).
    std::function<bool(std::uint32_t pid)> process_stopped;
    // This process's id: its applications are never walked.
    std::uint32_t own_pid = 0;
    // The computer-use engaged flag: lowered means no worker may act any more.
    std::function<bool()> computer_use_engaged;
};

// One root of the walk and how its extents map to the desk.
struct WalkTarget {
    AccessibleRef object;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::uint32_t coordinate_type = k_coords_window;
};

// The window's targets: extra popups, menus and dialogs of its application first (screen
// coordinates), its main object last (window coordinates, the window's origin as offset).
Result<std::vector<WalkTarget>> resolve_window_targets(const AtspiConnection& connection, const DesktopFacts& facts,
                                                       std::uint32_t window);

// Every showing node with usable extents under the window's targets, depth first in pre-order,
// at most k_walk_node_limit nodes examined and k_walk_child_limit children of one node. Once
// `cancel` (may be null) is raised the walk stops at the next node and gives what it has; the
// caller drops that answer.
Result<std::vector<UiControl>> walk_window_controls(const AtspiConnection& connection, const DesktopFacts& facts,
                                                    std::uint32_t window, const runtime::CancelFlag* cancel = nullptr);

}  // namespace brind::a11y
