#include "desktop/control/engagement.hpp"

#include "commands/services.hpp"

#include "desktop/control/full_control.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/windows/user_windows.hpp"
#include "desktop/display/wayland_control.hpp"
#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "tools/call/tool_context.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::desktop {
namespace {

void log_line(const DesktopEnv& env, std::string_view line) {
    if (env.startup_log) env.startup_log(line);
}

// Polls `done` every 25 ms until it holds or `limit` has passed; answers its last value.
bool poll_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const runtime::Clock& clock = runtime::clock();
    const auto end = clock.mono() + limit;
    for (;;) {
        if (done()) return true;
        if (clock.mono() >= end) return false;
        (void)clock.sleep_for(k_overlay_poll, nullptr);
    }
}

// This process's windows whose title marks them as the overlay.
std::vector<std::uint32_t> own_overlay_windows(const X11Connection& x) {
    std::vector<std::uint32_t> out;
    const std::uint32_t pid = own_pid();
    for (const X11Window& w : list_x11_windows(x))
        if (w.pid == pid && w.title.find(k_own_frame_marker) != std::string::npos) out.push_back(w.window);
    return out;
}

// One pass: every overlay window of ours gets an input shape of its Stop button alone (empty
// before the page placed it), so every other click goes through it.
void make_pass_through(const X11Connection& x) {
    const std::vector<std::uint32_t> windows = own_overlay_windows(x);
    if (windows.empty() || !x.xfixes) return;
    xcb_connection_t* c = x.connection;
    const xcb_xfixes_region_t region = xcb_generate_id(c);
    std::vector<xcb_rectangle_t> stop;
    if (const auto area = overlay_stop_area()) {
        const auto clamp16 = [](std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); };
        const auto span16 = [](std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); };
        stop.push_back({clamp16(area->x), clamp16(area->y), span16(area->width), span16(area->height)});
    }
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_xfixes_create_region_checked(c, region, static_cast<std::uint32_t>(stop.size()), stop.data()));
    if (error) {
        std::free(error);
        return;
    }
    for (std::uint32_t w : windows) xcb_xfixes_set_window_shape_region(c, w, XCB_SHAPE_SK_INPUT, 0, 0, region);
    xcb_xfixes_destroy_region(c, region);
    xcb_flush(c);
}

std::optional<bool> overlay_shown(const DesktopEnv& env) {
    if (!env.app) return std::nullopt;
    return env.app->window_visible(std::string(k_overlay_label));
}

std::mutex g_user_stop_mutex;
std::optional<DesktopEnv> g_user_stop_env;

}  // namespace

void announce_desktop_taken_back(const DesktopEnv& env) {
    if (env.app) env.app->emit(std::string(k_taken_back_event), nlohmann::json::object());
}

void set_user_stop_env(DesktopEnv env) {
    std::lock_guard lock(g_user_stop_mutex);
    g_user_stop_env = std::move(env);
}

void user_stop_computer_use() {
    if (!tools::computer_use_active.load()) return;
    std::optional<DesktopEnv> env;
    {
        std::lock_guard lock(g_user_stop_mutex);
        env = g_user_stop_env;
    }
    if (!env) return;
    // The stop flags go up first, so that a slow release of held input cannot delay the stop.
    (void)runtime::spawn_thread("desktop-handover", [env = std::move(*env)] {
        announce_desktop_taken_back(env);
        if (env.stop_all_runs) env.stop_all_runs();
        restore_after_computer_use(env);
    });
}

void refresh_overlay_input_shape() {
    if (auto x = x11_connection()) make_pass_through(**x);
}

bool desktop_control_ready(const DesktopEnv& env) {
    if (!env.state || !env.state->settings) return false;
    if (!env.state->settings->snapshot().full_control) return false;
    return !wayland_control_note();
}

bool compositor_running() {
    auto x = x11_connection();
    if (!x) return false;
    const std::int32_t screen = (*x)->screen;
    if (screen != 0 && screen != 1) return false;
    const std::uint32_t atom = x11_atom(**x, screen == 0 ? "_NET_WM_CM_S0" : "_NET_WM_CM_S1");
    if (!atom) return false;
    xcb_connection_t* c = (*x)->connection;
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
    const bool owned = reply && reply->owner != 0;
    std::free(reply);
    return owned;
}

bool overlay_viewable() {
    auto x = x11_connection();
    if (!x) return false;
    xcb_connection_t* c = (*x)->connection;
    for (std::uint32_t w : own_overlay_windows(**x)) {
        auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        if (viewable) return true;
    }
    return false;
}

ScreenRect refresh_screens_rect(const DesktopEnv& env) {
    const ScreenRect rect = compute_all_screens_rect(env);
    store_screens_rect(rect);
    return rect;
}

void ensure_overlay_window(const DesktopEnv& env) {
    if (!env.app || overlay_window_exists(env)) return;
    shell::AppHandle(*env.app).post([env](shell::App&) { start_computer_use_frame(env); });
}

Result<void> engage_computer_use(const DesktopEnv& env) {
    refresh_screens_rect(env);
    if (!tools::computer_use_active.exchange(true)) {
        if (env.start_input_watch) env.start_input_watch();
        ensure_overlay_window(env);
        set_overlay_window_shown(env, true);
        if (overlay_page_ready.load()) hide_real_cursor(env.data_dir);
    }
    // No input may reach the desktop before the user can stop it and see it coming: on X11
    // the Escape watch must be watching, and where a compositor can show the frame, the frame
    // must be on the screen with its page drawn.
    if (!desktop_session::is_wayland_session()) {
        poll_until(k_watch_start_wait, [] { return input_watch_status().phase != InputWatchPhase::not_started; });
        if (input_watch_status().phase != InputWatchPhase::watching) return fail(std::string(k_escape_watch_missing_text));
        if (env.app && compositor_running()) {
            const bool up = poll_until(k_frame_up_wait, [&env] {
                if (!overlay_window_exists(env)) ensure_overlay_window(env);
                return overlay_page_ready.load() && overlay_viewable();
            });
            if (!up) {
                keep_overlay_clear(env);
                return fail(std::string(k_frame_not_up_text));
            }
        }
    }
    keep_overlay_clear(env);
    return {};
}

void keep_overlay_clear(const DesktopEnv& env) {
    if (!tools::computer_use_active.load()) return;
    if (!overlay_window_exists(env)) {
        ensure_overlay_window(env);
        restore_hidden_cursor(env.data_dir);
        return;
    }
    if (!overlay_window_exists(env)) return;
    const std::optional<bool> visible = overlay_shown(env);
    if (!visible.value_or(false)) set_overlay_window_shown(env, true);
    place_overlay_window(env, all_screens_rect(env));
    const bool was_placed = overlay_placed.exchange(true);
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_pass_through_span;
    for (;;) {
        auto x = x11_connection();
        if (x) make_pass_through(**x);
        if (was_placed || clock.mono() >= deadline) break;
        (void)clock.sleep_for(k_overlay_poll, nullptr);
    }
    if (overlay_shown(env).value_or(false) && overlay_page_ready.load())
        hide_real_cursor(env.data_dir);
    else
        restore_hidden_cursor(env.data_dir);
}

void start_computer_use_frame(const DesktopEnv& env) {
    if (!env.app || overlay_window_exists(env)) return;
    if (!compositor_running()) {
        log_line(env, k_frame_no_compositor_line);
        return;
    }
    overlay_page_ready = false;
    // A new page places its Stop anew; until then the whole frame lets clicks through.
    cu_stop_area(ScreenRect{});
    const ScreenRect rect = all_screens_rect(env);
    shell::WindowConfig config;
    config.label = std::string(k_overlay_label);
    config.title = std::string(k_overlay_title);
    config.url = std::string(k_overlay_page);
    // The page draws in the look the user picked; only a plain word goes into its address.
    const std::string look = env.cu_look ? env.cu_look->current() : std::string();
    if (!look.empty() && std::all_of(look.begin(), look.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        config.url += "?look=" + look;
    config.width = std::max(1, rect.width);
    config.height = std::max(1, rect.height);
    config.visible = false;
    config.decorations = false;
    config.overlay = true;
    if (auto made = env.app->window_open(config); !made) {
        log_line(env, "computer-use frame: could not be created (" + made.error().message() + ")");
        return;
    }
    place_overlay_window(env, rect);
    overlay_placed = false;
    if (tools::computer_use_active.load()) (void)env.app->window_show(config.label);
    log_line(env, k_frame_ready_line);
}

}  // namespace brind::desktop
