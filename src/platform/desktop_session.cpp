#include "platform/desktop_session.hpp"

#include "platform/text.hpp"

#include <cstdlib>
#include <string_view>

namespace brind::desktop_session {

bool is_wayland_session() {
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) {
        const std::string_view value(type);
        if (text::is_valid_utf8(value) && text::equals_ci(value, "wayland")) return true;
    }
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr && *display != '\0';
}

}  // namespace brind::desktop_session
