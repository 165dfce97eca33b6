#include "desktop/windows/window_focus.hpp"

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace brind::desktop {
namespace {

// Reads at once, then after every pause, until `done` holds or `limit` has passed since
// `start`; the deadline is checked after each read.
bool poll_until(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit,
                const std::function<bool()>& done) {
    const runtime::Clock& clock = runtime::clock();
    for (;;) {
        if (done()) return true;
        if (clock.mono() - start >= limit) return false;
        clock.sleep_for(k_property_poll, nullptr);
    }
}

bool window_hidden(const X11Connection& x, std::uint32_t window) {
    const std::uint32_t hidden = x11_atom(x, "_NET_WM_STATE_HIDDEN");
    if (hidden == 0) return false;
    for (std::uint32_t v : x11_get_property_u32s(x, window, "_NET_WM_STATE"))
        if (v == hidden) return true;
    return false;
}

void raise_directly(const X11Connection& x, std::uint32_t window) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    const auto configure = xcb_configure_window_checked(x.connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    const auto focus = xcb_set_input_focus_checked(x.connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    (void)x11_check(x, configure.sequence);
    (void)x11_check(x, focus.sequence);
}

// The innermost cause of an error: the system's own words.
std::string system_text(const Error& error) {
    const Error* e = &error;
    while (e->cause()) e = e->cause();
    return e->message();
}

}  // namespace

Result<void> raise_window(std::uint32_t window) {
    const X11Connection& x = *TRY(x11_connection());
    if (!window_frame_rect(x, window)) return fail(std::string(k_window_gone_text));
    if (window_not_responding(window)) return fail(std::string(k_not_responding_text));
    if (active_window_id(x) == window && !window_hidden(x, window)) return {};
    const runtime::Clock& clock = runtime::clock();
    const auto is_active = [&] { return active_window_id(x) == window; };
    const auto asked = clock.mono();
    TRY(request_window_activation(window));
    if (poll_until(asked, k_activation_wait, is_active)) return {};
    raise_directly(x, window);
    if (poll_until(clock.mono(), k_direct_raise_wait, is_active)) return {};
    return fail(std::string(k_not_in_front_text));
}

bool window_is_maximized(std::uint32_t window) {
    auto connection = x11_connection();
    if (!connection) return false;
    auto record = read_x11_window(**connection, window, std::nullopt);
    return record && record->maximized;
}

bool maximize_window(std::uint32_t window) {
    if (window_not_responding(window)) return false;
    auto connection = x11_connection();
    if (!connection) return false;
    const X11Connection& x = **connection;
    if (window_hidden(x, window)) restore_hidden_window(window);
    const std::uint32_t vert = x11_atom(x, "_NET_WM_STATE_MAXIMIZED_VERT");
    const std::uint32_t horz = x11_atom(x, "_NET_WM_STATE_MAXIMIZED_HORZ");
    const auto asked = runtime::clock().mono();
    (void)send_root_client_message(window, "_NET_WM_STATE", {1, vert, horz, 2, 0});
    return poll_until(asked, k_maximize_wait, [window] { return window_is_maximized(window); });
}

Result<UserWindow> resolve_window_target(const nlohmann::json& args, bool bring_to_front) {
    const std::vector<UserWindow> windows = list_user_windows();
    std::optional<UserWindow> chosen;
    if (auto name = json_arg_text(args, "window")) {
        chosen = find_window_by_name(windows, *name);
        if (!chosen) return fail(no_match_text(*name));
        if (chosen->own) return fail(std::string(k_own_window_text));
    } else {
        for (const UserWindow& w : windows)
            if (w.active && !w.own) {
                chosen = w;
                break;
            }
        if (!chosen)
            for (const UserWindow& w : windows)
                if (!w.own && !w.minimized) {
                    chosen = w;
                    break;
                }
        if (!chosen) return fail(std::string(k_no_user_window_text));
    }
    if (chosen->minimized || (bring_to_front && !chosen->active)) {
        (void)raise_window(chosen->window_id);
        if (chosen->minimized) runtime::clock().sleep_for(k_after_unminimize_pause, nullptr);
    }
    if (auto fresh = window_record_by_id(chosen->window_id)) return std::move(*fresh);
    return std::move(*chosen);
}

bool program_on_path(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return false;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (std::string_view entry : text::split(path, ":")) {
        const std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/" + std::string(name);
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            return true;
    }
    return false;
}

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    process::SpawnOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.in = options.out = options.err = process::SpawnOptions::Stdio::null;
    options.new_process_group = true;
    auto child = process::spawn(std::move(options));
    if (!child) return fail("could not start " + program + ": " + system_text(child.error()));
    (*child)->detach();
    return {};
}

}  // namespace brind::desktop
