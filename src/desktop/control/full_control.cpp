#include "desktop/control/full_control.hpp"

#include "commands/dispatcher.hpp"
#include "desktop/display/wayland_control.hpp"
#include "desktop/display/x11.hpp"
#include "platform/desktop_session.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace brind::desktop {
namespace {

using Value = nlohmann::ordered_json;

// Whether this process hid the pointer and has not shown it since. XFixes counts hides per
// client, so a second HideCursor would need a second ShowCursor: the mutex is held across the
// request so that two racing callers cannot both send one. Nothing else is locked inside.
std::mutex g_cursor_mutex;
bool g_cursor_hidden = false;

std::optional<std::filesystem::path> marker_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / k_cursor_marker_file;
}

void remove_marker(const std::optional<std::filesystem::path>& marker) {
    if (!marker) return;
    std::error_code ec;
    std::filesystem::remove(*marker, ec);
}

Result<std::shared_ptr<state::AppState>> state_of(const DesktopEnv& env) {
    if (!env.state) return fail(std::string(commands::k_not_set_up_text));
    return env.state;
}

Result<std::filesystem::path> data_dir_of(const DesktopEnv& env) {
    if (!env.data_dir || env.data_dir->empty()) return fail(std::string(commands::k_no_data_dir_text));
    return *env.data_dir;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// The note, asked twice: a first answer may only say that a set-up has just begun.
std::optional<std::string> control_note_after_retry() {
    if (!wayland_control_note()) return std::nullopt;
    return wayland_control_note();
}

}  // namespace

Result<Value> full_control_enable(const DesktopEnv& env) {
    auto state = TRY(state_of(env));
    const std::filesystem::path data = TRY(data_dir_of(env));
    // Without a way to see a Wayland desktop the desktop's questions would be asked for
    // nothing: the capture note below answers at once.
    if (desktop_session::is_wayland_session() && !wayland_capture_note()) start_wayland_remote_control_if_needed();
    if (auto note = control_note_after_retry()) {
        Value out = Value::object();
        out["message"] = *note;
        out["status"] = "error";
        return out;
    }
    // update() writes the file first and changes the live record only when that worked, so a
    // failed save leaves both flags as they were.
    TRY(state->settings->update(data, [](state::Settings& s) {
        s.full_control = true;
        s.control_prompted = true;
    }));
    Value out = Value::object();
    // Off Wayland no frame may be shown (there is none without a compositor), so the answer
    // itself tells the user how to stop the agent.
    out["message"] = desktop_session::is_wayland_session() ? optional_text(full_potential_notice())
                                                           : Value(k_x11_stop_notice);
    out["status"] = "on";
    return out;
}

Result<Value> full_control_disable(const DesktopEnv& env) {
    auto state = TRY(state_of(env));
    const std::filesystem::path data = TRY(data_dir_of(env));
    auto saved = state->settings->update(data, [](state::Settings& s) { s.full_control = false; });
    // The sessions end and the token goes whatever the save did: a token left behind would
    // let the next start take the controls again.
    if (desktop_session::is_wayland_session()) end_wayland_remote_control();
    if (!saved) return fail(std::move(saved).error());
    Value out = Value::object();
    out["status"] = "off";
    out["taskRemoved"] = false;
    return out;
}

Result<Value> full_control_status(const DesktopEnv& env) {
    auto state = TRY(state_of(env));
    const state::Settings settings = state->settings->snapshot();
    const bool ready = !wayland_control_note();
    const std::optional<std::string> missing = wayland_control_note();
    Value out = Value::object();
    out["elevated"] = false;
    out["enabled"] = settings.full_control;
    out["missing"] = optional_text(missing);
    out["prompted"] = settings.control_prompted;
    out["ready"] = ready;
    out["sign"] = desktop_session::is_wayland_session() ? Value(k_remote_control_sign) : Value(nullptr);
    out["stopKey"] = optional_text(stop_key_label());
    return out;
}

std::optional<std::string> stop_key_label() { return wayland_stop_key_label(); }

void hide_real_cursor(const std::optional<std::filesystem::path>& data_dir) {
    std::lock_guard lock(g_cursor_mutex);
    if (g_cursor_hidden) return;
    const auto marker = marker_path(data_dir);
    if (marker) {
        std::error_code ec;
        std::filesystem::create_directories(*data_dir, ec);
        (void)files::write_file_atomically(*marker, k_cursor_marker_content, 0600);
    }
    auto connection = x11_connection();
    if (!connection || !(*connection)->xfixes) {
        remove_marker(marker);
        return;
    }
    const X11Connection& x = **connection;
    const auto cookie = xcb_xfixes_hide_cursor_checked(x.connection, x.root);
    if (!x11_check(x, cookie.sequence)) {
        remove_marker(marker);
        return;
    }
    g_cursor_hidden = true;
}

void restore_hidden_cursor(const std::optional<std::filesystem::path>& data_dir) {
    std::lock_guard lock(g_cursor_mutex);
    const auto marker = marker_path(data_dir);
    std::error_code ec;
    const bool marked = marker && std::filesystem::exists(*marker, ec);
    if (!g_cursor_hidden && !marked) return;
    if (auto connection = x11_connection(); connection && (*connection)->xfixes) {
        const X11Connection& x = **connection;
        const auto cookie = xcb_xfixes_show_cursor_checked(x.connection, x.root);
        (void)x11_check(x, cookie.sequence);
    }
    g_cursor_hidden = false;
    remove_marker(marker);
}

std::pair<std::int32_t, std::int32_t> cursor_position() {
    if (desktop_session::is_wayland_session()) {
        const auto [x, y] = last_portal_pointer_position();
        const auto whole = [](double v) -> std::int32_t {
            if (std::isnan(v)) return 0;
            const double r = std::round(v);
            if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
            if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
            return static_cast<std::int32_t>(r);
        };
        return {whole(x), whole(y)};
    }
    auto connection = x11_connection();
    if (!connection) return {0, 0};
    const X11Connection& x = **connection;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(x.connection, xcb_query_pointer(x.connection, x.root), nullptr);
    if (!reply) return {0, 0};
    const std::pair<std::int32_t, std::int32_t> out{reply->root_x, reply->root_y};
    std::free(reply);
    return out;
}

namespace detail {
void reset_cursor_state_for_tests() {
    std::lock_guard lock(g_cursor_mutex);
    g_cursor_hidden = false;
}
}  // namespace detail

}  // namespace brind::desktop
