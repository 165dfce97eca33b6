#include "desktop/desktop_env.hpp"

#include "commands/services.hpp"
#include "desktop/full_control.hpp"
#include "desktop/overlay.hpp"
#include "desktop/synthetic_input.hpp"
#include "tools/tool_context.hpp"

namespace brind::desktop {

std::atomic<bool> overlay_page_ready{false};

DesktopEnv desktop_env(const commands::Services& services) {
    return DesktopEnv{services.app, services.data_dir, services.state, services.cu_look};
}

void restore_after_computer_use(const DesktopEnv& env) {
    release_held_input();
    // The overlay goes before the pointer comes back, so that no moment shows both.
    set_overlay_window_shown(env, false);
    overlay_page_ready = false;
    restore_hidden_cursor(env.data_dir);
    (void)tools::computer_use_active.exchange(false);
}

}  // namespace brind::desktop
