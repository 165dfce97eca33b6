// The portal calls of the desktop hand-over, run from outside the tests, one JSON object a line:
//   portal_cli key KEYSYM   a remote-desktop session, then the keysym (decimal or 0x hex)
//                           pressed and released
//   portal_cli button N     the same with pointer button N (a Linux input code, 0x110 left)
//   portal_cli stop-watch   binds the stop shortcut, prints the outcome, then every portal
//                           change until the shortcut is gone
//   portal_cli watch        engages computer use and runs the input watch of this session
//                           (Escape on X11, portal changes on Wayland), printing each hand-back
//   portal_cli setup        the whole remote-control set-up (stop key, session, streams,
//                           restore token), printing the session or the notice
//   portal_cli note         the full-control note, asked until it no longer says "connecting"
//                           (a restore token in the data folder starts the reconnect)
//   portal_cli move X Y     the set-up, then the pointer to the desktop point X, Y
//   portal_cli off          full control off: both sessions closed, the token deleted

#include "desktop/control/input_watch.hpp"
#include "desktop/display/wayland_control.hpp"
#include "platform/desktop_session.hpp"
#include "portal/remote_control.hpp"
#include "portal/stop_shortcut.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace portal = brind::portal;
namespace desktop = brind::desktop;

namespace {

void say(const nlohmann::ordered_json& line) { std::cout << line.dump() << std::endl; }

int usage() {
    std::cerr << "usage: portal_cli key KEYSYM | button N | stop-watch | watch | setup | note | move X Y | off\n";
    return 2;
}

// Opens a remote-desktop session and stores it as the remote-control start does.
bool open_remote_session() {
    auto connection = portal::register_portal_app_id();
    if (!connection) return say({{"error", connection.error().message()}}), false;
    auto handle = portal::open_portal_session(*connection, portal::k_remote_desktop_interface,
                                              "the desktop did not let the AI control it.");
    if (!handle) return say({{"error", handle.error().message()}}), false;
    auto proxy = portal::portal_proxy(*connection, portal::k_remote_desktop_interface);
    if (!proxy) return say({{"error", proxy.error().message()}}), false;
    portal::lock_portal_state()->session = portal::PortalSession{*handle, {}, *proxy};
    say({{"session", *handle}});
    return true;
}

int press(bool key, std::int32_t value) {
    if (!open_remote_session()) return 1;
    for (bool down : {true, false}) {
        auto sent = key ? portal::portal_send_keysym(value, down) : portal::portal_pointer_button(value, down);
        if (!sent) {
            say({{"error", sent.error().message()}, {"generation", portal::portal_change_generation()}});
            return 1;
        }
    }
    say({{"sent", value}});
    return 0;
}

int stop_watch() {
    auto receiver = portal::start_stop_shortcut();
    auto outcome = receiver.recv();
    if (!outcome || !*outcome) {
        say({{"error", outcome ? (*outcome).error().message() : std::string(portal::k_shortcut_service_gone_text)}});
        return 1;
    }
    portal::lock_portal_state()->stop_shortcut = **outcome;
    say({{"trigger", (*outcome)->trigger}, {"session", (*outcome)->shortcut_session}});
    std::uint64_t seen = portal::portal_change_generation();
    for (;;) {
        auto next = portal::wait_for_portal_change(seen);
        if (!next) return 1;
        seen = *next;
        auto state = portal::lock_portal_state();
        say({{"change", seen}, {"notice", state->notice ? nlohmann::ordered_json(*state->notice) : nullptr}});
        if (!state->stop_shortcut) return 0;
    }
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The set-up as turning full control on runs it; false when it left a notice.
bool set_up() {
    desktop::start_wayland_remote_control_if_needed();
    auto state = portal::lock_portal_state();
    if (!state->session) {
        say({{"notice", optional_text(state->notice)}});
        return false;
    }
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (const auto& s : state->session->streams)
        streams.push_back({{"node", s.node_id}, {"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height}});
    say({{"session", state->session->handle},
         {"streams", streams},
         {"stopKey", state->stop_shortcut ? nlohmann::ordered_json(state->stop_shortcut->trigger) : nullptr}});
    return true;
}

int note() {
    for (;;) {
        auto text = desktop::wayland_control_note();
        say({{"note", optional_text(text)}});
        if (!text || *text != portal::k_connecting_text) return text ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int move(double x, double y) {
    if (!set_up()) return 1;
    auto moved = desktop::portal_move_pointer(x, y);
    if (!moved) return say({{"error", moved.error().message()}}), 1;
    const auto [px, py] = desktop::last_portal_pointer_position();
    say({{"moved", {px, py}}});
    return 0;
}

int off() {
    desktop::end_wayland_remote_control();
    say({{"off", true}, {"token", std::filesystem::exists(portal::restore_token_path())}});
    return 0;
}

int watch() {
    desktop::DesktopEnv env;
    env.stop_all_runs = [] { say({{"handed_back", true}}); };
    env.startup_log = [](std::string_view line) { say({{"log", std::string(line)}}); };
    // The program has no window; the watch's start stands in for its handle.
    desktop::reset_input_watch_for_tests(true);
    brind::tools::computer_use_active.store(true);
    std::thread body([&] {
        auto hand_back = [&] { desktop::hand_back_desktop(env); };
        if (brind::desktop_session::is_wayland_session())
            desktop::watch_portal_changes(hand_back, nullptr);
        else
            desktop::watch_escape_on_x11(env, {}, hand_back);
    });
    while (desktop::input_watch_status().phase == desktop::InputWatchPhase::not_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (desktop::input_watch_status().phase == desktop::InputWatchPhase::watching) say({{"watching", true}});
    body.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // The portal part is what this program drives, as it will run once the build can see a
    // Wayland desktop.
    desktop::detail::assume_wayland_capture_for_tests(true);
    const std::string verb = argv[1];
    if ((verb == "key" || verb == "button") && argc == 3)
        return press(verb == "key", static_cast<std::int32_t>(std::strtoll(argv[2], nullptr, 0)));
    if (verb == "stop-watch" && argc == 2) return stop_watch();
    if (verb == "watch" && argc == 2) return watch();
    if (verb == "setup" && argc == 2) return set_up() ? 0 : 1;
    if (verb == "note" && argc == 2) return note();
    if (verb == "move" && argc == 4) return move(std::strtod(argv[2], nullptr), std::strtod(argv[3], nullptr));
    if (verb == "off" && argc == 2) return off();
    return usage();
}
