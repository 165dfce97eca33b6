#pragma once
// Which kind of graphical session the program runs in. The desktop tools and the portals both
// choose their way to the screen and the input devices with it.

namespace brind::desktop_session {

// True when XDG_SESSION_TYPE holds valid UTF-8 equal to "wayland" in any letter case;
// otherwise true when WAYLAND_DISPLAY is set and not empty. Reads the environment on every
// call.
bool is_wayland_session();

}  // namespace brind::desktop_session
