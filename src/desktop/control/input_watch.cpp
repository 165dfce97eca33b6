#include "desktop/control/input_watch.hpp"

#include "desktop/control/engagement.hpp"
#include "platform/desktop_session.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "portal/portal_state.hpp"
#include "shell/shell.hpp"
#include "tools/call/tool_context.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace brind::desktop {

namespace {

constexpr std::uint32_t k_escape_keysym = 0xFF1B;

struct WatchBox {
    std::mutex mutex;
    InputWatchStatus status;
    std::optional<shell::AppHandle> app;
    bool app_stored = false;  // also set by tests, which have no application
};

WatchBox& watch_box() {
    static WatchBox* box = new WatchBox();
    return *box;
}

void set_phase(InputWatchPhase phase, std::string line = {}) {
    std::lock_guard lock(watch_box().mutex);
    watch_box().status = InputWatchStatus{phase, std::move(line)};
}

// Ends the watch with its line, written through the start-up log.
void end_watch(const DesktopEnv& env, std::string_view line) {
    if (!line.empty() && env.startup_log) env.startup_log(line);
    set_phase(InputWatchPhase::ended, std::string(line));
}

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

std::string bracketed(const auto& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
    return out + "]";
}

std::vector<std::uint16_t> xtest_devices(xcb_connection_t* c) {
    std::vector<std::uint16_t> out;
    XcbReply<xcb_input_xi_query_device_reply_t> reply(
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return out;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        const char* raw = xcb_input_xi_device_info_name(it.data);
        const int length = xcb_input_xi_device_info_name_length(it.data);
        std::string name = text::lossy_utf8(std::string_view(raw, static_cast<std::size_t>(std::max(length, 0))));
        if (name.find("XTEST") != std::string::npos) out.push_back(it.data->deviceid);
    }
    return out;
}

std::vector<std::uint32_t> escape_keycodes(xcb_connection_t* c) {
    std::vector<std::uint32_t> out;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t min = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min, count), nullptr));
    if (!reply) return out;
    const int columns = std::max<int>(reply->keysyms_per_keycode, 1);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    for (int row = 0; row * columns < total; ++row)
        for (int col = 0; col < columns && row * columns + col < total; ++col)
            if (syms[row * columns + col] == k_escape_keysym) {
                out.push_back(static_cast<std::uint32_t>(min + row));
                break;
            }
    return out;
}

bool select_raw_key_presses(xcb_connection_t* c, xcb_window_t root) {
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    XcbReply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head)));
    return !error;
}

}  // namespace

InputWatchStatus input_watch_status() {
    std::lock_guard lock(watch_box().mutex);
    return watch_box().status;
}

void reset_input_watch_for_tests(bool app_stored) {
    std::lock_guard lock(watch_box().mutex);
    watch_box().status = {};
    watch_box().app.reset();
    watch_box().app_stored = app_stored;
}

void hand_back_desktop(const DesktopEnv& env) {
    if (!tools::computer_use_active.load()) return;
    {
        std::lock_guard lock(watch_box().mutex);
        if (!watch_box().app_stored) return;
    }
    // The stop flags go up first, so a slow release of held input cannot delay the stop.
    (void)runtime::spawn_thread("desktop-handover", [env] {
        announce_desktop_taken_back(env);
        if (env.stop_all_runs) env.stop_all_runs();
        restore_after_computer_use(env);
    });
}

void watch_portal_changes(const std::function<void()>& hand_back, const runtime::CancelFlag* cancel) {
    std::uint64_t seen = portal::portal_change_generation();
    set_phase(InputWatchPhase::watching);
    while (auto next = portal::wait_for_portal_change(seen, cancel)) {
        hand_back();
        seen = *next;
    }
}

void watch_escape_on_x11(const DesktopEnv& env, const EscapeWatchOptions& options,
                         const std::function<void()>& hand_back) {
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, XcbClose> c(
        xcb_connect(options.display ? options.display->c_str() : nullptr, &screen_number));
    const xcb_query_extension_reply_t* xinput =
        xcb_connection_has_error(c.get()) ? nullptr : xcb_get_extension_data(c.get(), &xcb_input_id);
    if (!xinput || !xinput->present) return end_watch(env, k_watch_unreachable_line);
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr));
    if (!version || options.drop_version_reply) return end_watch(env, k_watch_no_xinput2_line);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return end_watch(env, "");
    const xcb_window_t root = screens.data->root;
    const std::vector<std::uint16_t> xtest = xtest_devices(c.get());
    const std::vector<std::uint32_t> escapes = escape_keycodes(c.get());
    if (!select_raw_key_presses(c.get(), root) || escapes.empty()) return end_watch(env, k_watch_not_watched_line);
    set_phase(InputWatchPhase::watching);
    if (std::getenv("BRIND_STARTUP_LOG"))
        std::fprintf(stderr, "[input-watch] escape watched on X11 (keycodes %s, xtest %s)\n", bracketed(escapes).c_str(),
                     bracketed(xtest).c_str());
    for (;;) {
        XcbReply<xcb_generic_event_t> event(xcb_wait_for_event(c.get()));
        if (!event) return end_watch(env, k_watch_display_gone_line);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
        auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        if (generic->extension != xinput->major_opcode || generic->event_type != XCB_INPUT_RAW_KEY_PRESS) continue;
        auto* press = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
        if (std::find(escapes.begin(), escapes.end(), press->detail) == escapes.end()) continue;
        if (std::find(xtest.begin(), xtest.end(), press->sourceid) != xtest.end()) continue;
        hand_back();
    }
}

void run_input_watch(const DesktopEnv& env, const shell::AppHandle& app) {
    {
        std::lock_guard lock(watch_box().mutex);
        watch_box().app = app;
        watch_box().app_stored = true;
    }
    auto hand_back = [&env] { hand_back_desktop(env); };
    if (desktop_session::is_wayland_session()) {
        watch_portal_changes(hand_back, nullptr);
        return;
    }
    watch_escape_on_x11(env, {}, hand_back);
}

}  // namespace brind::desktop
