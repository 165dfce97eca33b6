#pragma once
// Where things stand on the desktop after an action: the active window, the screen that holds
// its centre and the screen that holds the pointer. Built afresh at each call; never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "desktop/control/overlay.hpp"

namespace brind::desktop {

// The label of the first screen holding (px, py), else the first primary one, else nothing.
std::optional<std::string> screen_for_point(const std::vector<ScreenInfo>& screens, double px, double py);

// {"active", "activeScreen", "pointerScreen"}.
nlohmann::ordered_json desktop_context(const DesktopEnv& env);

}  // namespace brind::desktop
