#pragma once
// What the accessibility workers are told of the X11 desktop (window places, owners, titles,
// the window under a point, stopped processes, whether computer use still runs), answered
// from this module's own X11 helpers, and the controls they find in this module's terms.

#include "a11y/atspi.hpp"
#include "a11y/walk.hpp"
#include "desktop/windows/user_windows.hpp"

namespace brind::desktop {

a11y::DesktopFacts desktop_facts();
ListedControl listed_control(const a11y::ListedControl& control);

}  // namespace brind::desktop
