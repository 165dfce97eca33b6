#include "desktop/control/desktop_env.hpp"

#include "desktop/control/desk_pictures.hpp"
#include "shell/shell.hpp"

#include "commands/services.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

std::atomic<bool> overlay_page_ready{false};

DesktopEnv desktop_env(const commands::Services& services) {
    return with_change_test(DesktopEnv{services.app, services.data_dir, services.state, services.cu_look});
}

DesktopEnv with_change_test(DesktopEnv env) {
    DesktopEnv inner = env;
    inner.picture_changed = nullptr;
    env.picture_changed = [inner = std::move(inner)] { return picture_changed(inner) == PictureChange::changed; };
    return env;
}

void restore_after_computer_use(const DesktopEnv& env) {
    release_held_input();
    // The overlay goes before the pointer comes back, so that no moment shows both.
    set_overlay_window_shown(env, false);
    overlay_page_ready = false;
    restore_hidden_cursor(env.data_dir);
    hide_stop_window(env);
    if (main_window_stepped_aside.exchange(false) && env.app)
        (void)env.app->window_show(std::string(k_main_window_label));
    (void)tools::computer_use_active.exchange(false);
}

}  // namespace brind::desktop
