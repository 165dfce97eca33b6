#pragma once
// A small X11 reader that fills the accessibility requests' desktop facts for the tests and
// for tests/programs/a11y_cli, on one xcb connection of its own (DISPLAY).

#include "a11y/walk.hpp"

#include <cstdint>
#include <optional>

namespace a11y_test {

// Facts read from the display in DISPLAY; `own_pid` is the process whose windows count as
// this program's own (those are never under a point).
brind::a11y::DesktopFacts xcb_desktop_facts(std::uint32_t own_pid);

// The first window of the window manager's client list whose _NET_WM_PID is `pid`.
std::optional<std::uint32_t> window_of_process(std::uint32_t pid);

}  // namespace a11y_test
