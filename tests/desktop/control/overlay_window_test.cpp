// The overlay window with the real shell on a desktop of its own (openbox, and xcompmgr from
// the middle of the case on), xtrace in front of it all: no frame without a compositor, then
// with one a frame that stays above, never takes the focus, lets clicks through to the
// recorder beneath (all but its Stop, whose click ends control), hides the pointer only while
// it shows, and comes back after the user closes it. The shell owns GTK for the life of the process, so this
// runs in a process of its own (see CMakeLists.txt).

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/input_fixture.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/control/overlay.hpp"
#include "shell/shell.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

namespace desk = brind::desktop;
using brind::testing::eventually;
using brind::testing::x_tool;

// The overlay's X window as xwininfo finds it by its title; 0 when there is none.
std::uint32_t ow_overlay_id(const std::string& display) {
    const std::string out = x_tool(display, {"xwininfo", "-name", std::string(desk::k_overlay_title)});
    const auto at = out.find("Window id: ");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(out.c_str() + at + 11, nullptr, 16));
}
bool ow_viewable(const std::string& display) {
    return x_tool(display, {"xwininfo", "-name", std::string(desk::k_overlay_title)}).find("IsViewable") !=
           std::string::npos;
}

// The owner of screen 0's compositor selection, asked of the server directly (not through xtrace).
std::string ow_compositor_owner(const std::string& display) {
    brind::testing::RawX raw(display);
    if (!raw.ok()) return "(no connection)";
    const std::uint32_t atom = raw.atom("_NET_WM_CM_S0");
    auto* reply = xcb_get_selection_owner_reply(raw.get(), xcb_get_selection_owner(raw.get(), atom), nullptr);
    const std::string owner = reply ? brind::testing::hex(reply->owner) : "(no reply)";
    std::free(reply);
    return owner;
}

TEST(OverlayWindow, AFrameOnlyWithACompositorThatCatchesNoClickButItsStop) {
    brind::testing::XServer server;
    ASSERT_TRUE(server.ready());
    brind::testing::XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    brind::testing::UseDisplay use(trace.display());
    brind::testing::InputRecorder recorder(server.display(), {"--geometry", "1280x800+0+0"});
    ASSERT_NE(recorder.window(), 0u);
    desk::reset_input_watch_for_tests();
    desk::detail::reset_overlay_for_tests();

    brind::testing::TempDir data("brind-overlay-window");
    auto services = std::make_shared<brind::commands::Services>();
    services->data_dir = data.path();
    auto dispatcher = std::make_shared<brind::commands::Dispatcher>([](std::function<void()> task) { task(); }, services);
    desk::register_desktop_commands(*dispatcher);

    std::mutex log_mutex;
    std::vector<std::string> log;
    brind::shell::Builder builder;
    builder.config.identifier = "com.tessevarn.brindlemarsh.overlaytest";
    builder.config.product_name = "Brindlemarsh";
    builder.config.csp = brind::shell::default_csp();
    builder.config.windows.push_back({.label = "main", .title = "Brindlemarsh Test", .url = "about:blank"});
    builder.args = {"test_desktop"};
    builder.non_unique = true;
    builder.command_handler = [dispatcher](brind::shell::Invocation&& call) {
        return dispatcher->dispatch_invoke(std::move(call));
    };
    auto built = brind::shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    std::unique_ptr<brind::shell::App> app = std::move(*built);
    services->app = app.get();

    desk::DesktopEnv env;
    env.app = app.get();
    env.data_dir = data.path();
    env.startup_log = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        log.emplace_back(line);
    };
    const auto logged = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        return std::count(log.begin(), log.end(), std::string(line));
    };
    std::thread watch, worker;
    std::unique_ptr<brind::process::Child> compositor;
    const auto clicks_reach_recorder = [&] {
        const std::size_t from = recorder.mark();
        x_tool(server.display(), {"xdotool", "mousemove", "640", "400", "click", "1"});
        return eventually([&] { return !recorder.events(from, "button").empty(); }, std::chrono::seconds(20));
    };
    // A loaded machine can take longer than the engagement's own wait to draw the frame's page;
    // then nothing was sent, and the user's retry finds the frame up.
    const auto engage_when_up = [&] {
        auto engaged = desk::engage_computer_use(env);
        if (engaged) return engaged;
        EXPECT_EQ(engaged.error().message(), desk::k_frame_not_up_text);
        EXPECT_TRUE(eventually([] { return desk::overlay_page_ready.load() && desk::overlay_viewable(); },
                               std::chrono::seconds(30)));
        return desk::engage_computer_use(env);
    };
    const int status = app->run([&](brind::shell::App& running, brind::shell::RunEvent event) {
        if (event != brind::shell::RunEvent::ready) return;
        brind::shell::AppHandle handle(running);
        env.start_input_watch = [&, handle] {
            if (!watch.joinable()) watch = std::thread([&, handle] { desk::run_input_watch(env, handle); });
        };
        worker = std::thread([&] {
            // No compositor: the log line, and no window.
            brind::shell::run_on_main_and_wait([&] { desk::start_computer_use_frame(env); }, std::chrono::seconds(30));
            EXPECT_EQ(logged(desk::k_frame_no_compositor_line), 1);
            EXPECT_FALSE(desk::overlay_window_exists(env));

            // No frame, so while the main window steps aside for a picture of the desk the
            // small Stop window stands in for the frame's Stop: above the others, it takes its
            // own clicks (none reach the window beneath), and its click takes the desktop back
            // and brings the main window back.
            {
                std::atomic<int> stops{0};
                desk::DesktopEnv stopper = env;
                stopper.stop_all_runs = [&stops] { stops += 1; };
                desk::set_user_stop_env(stopper);
                ASSERT_TRUE(app->window_show("main"));
                ASSERT_TRUE(eventually([&] { return app->window_visible("main") == std::optional<bool>(true); },
                                       std::chrono::seconds(20)));
                brind::tools::computer_use_active = true;
                desk::step_aside_main_window(env, app.get(), {desk::DeskRect{0, 0, 4000, 4000}});
                ASSERT_TRUE(desk::main_window_stepped_aside.load());
                const std::string label(desk::k_stop_window_label);
                ASSERT_TRUE(eventually([&] { return app->window_visible(label) == std::optional<bool>(true); },
                                       std::chrono::seconds(20)));
                std::string id;
                ASSERT_TRUE(eventually([&] {
                    id = x_tool(server.display(), {"sh", "-c", "xdotool search --name 'BRINDLEMARSH stop' | head -n 1"});
                    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
                    return !id.empty();
                }, std::chrono::seconds(20)));
                EXPECT_NE(x_tool(server.display(), {"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"),
                          std::string::npos);
                const std::size_t from = recorder.mark();
                // The page may still be loading: a click that finds no button is tried again.
                ASSERT_TRUE(eventually([&] {
                    if (stops.load() == 0)
                        x_tool(server.display(), {"xdotool", "mousemove", "--window", id,
                                                  std::to_string(desk::k_stop_window_width / 2),
                                                  std::to_string(desk::k_stop_window_height / 2), "click", "1"});
                    return eventually([&] { return stops.load() > 0; }, std::chrono::seconds(2));
                }, std::chrono::seconds(30)));
                EXPECT_TRUE(eventually([&] { return app->window_visible("main") == std::optional<bool>(true); },
                                       std::chrono::seconds(20)));
                EXPECT_TRUE(eventually([&] { return app->window_visible(label) == std::optional<bool>(false); },
                                       std::chrono::seconds(20)));
                EXPECT_FALSE(brind::tools::computer_use_active.load());
                EXPECT_EQ(stops.load(), 1);
                EXPECT_TRUE(recorder.events(from, "button").empty());
                desk::set_user_stop_env({});
                // The main window goes again, as at the start, off the recorder's middle.
                ASSERT_TRUE(app->window_hide("main"));
                ASSERT_TRUE(eventually([&] { return app->window_visible("main") == std::optional<bool>(false); },
                                       std::chrono::seconds(20)));
            }

            // A compositor that ended at its start (seen once on a loaded machine, cause unknown)
            // is started again; one that runs and never took the selection fails with its log.
            const std::string compositor_log = (data.path() / "xcompmgr.log").string();
            std::string compositor_end;
            for (int attempt = 0; attempt < 2 && !desk::compositor_running(); ++attempt) {
                brind::process::SpawnOptions o;
                o.argv = {"sh", "-c", "exec xcompmgr 2>>\"$1\"", "sh", compositor_log};
                o.env_set = {{"DISPLAY", server.display()}};
                o.out = brind::process::SpawnOptions::Stdio::null;
                o.kill_on_parent_death = true;
                auto spawned = brind::process::spawn(std::move(o));
                ASSERT_TRUE(spawned);
                compositor = std::move(*spawned);
                eventually(
                    [&] {
                        if (desk::compositor_running()) return true;
                        auto ended = compositor->try_wait();
                        if (ended && *ended) compositor_end = (*ended)->to_string();
                        return ended && ended->has_value();
                    },
                    std::chrono::seconds(20));
            }
            ASSERT_TRUE(desk::compositor_running())
                << "xcompmgr " << (compositor_end.empty() ? "still runs" : "ended: " + compositor_end) << "; it wrote: "
                << brind::files::read_file(compositor_log).value_or("") << "; the selection's owner as the server tells it: "
                << ow_compositor_owner(server.display());

            // Engaged: the frame is up, drawn, above the others, and not the active window.
            auto engaged = engage_when_up();
            ASSERT_TRUE(engaged) << engaged.error().message();
            EXPECT_EQ(logged(desk::k_frame_ready_line), 1);
            EXPECT_TRUE(ow_viewable(server.display()));
            const std::uint32_t overlay = ow_overlay_id(server.display());
            ASSERT_NE(overlay, 0u);
            EXPECT_NE(x_tool(server.display(), {"xprop", "-id", brind::testing::hex(overlay), "_NET_WM_STATE"})
                          .find("_NET_WM_STATE_ABOVE"),
                      std::string::npos);
            // Clicks through the frame reach the window beneath, at once and later.
            EXPECT_TRUE(clicks_reach_recorder());
            const std::string active = x_tool(server.display(), {"xprop", "-root", "_NET_ACTIVE_WINDOW"});
            EXPECT_EQ(active.find(brind::testing::hex(overlay)), std::string::npos) << active;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the first upkeep's span
            desk::keep_overlay_clear(env);
            EXPECT_TRUE(clicks_reach_recorder());
            EXPECT_EQ(trace.count("HideCursor"), 1u);
            EXPECT_EQ(trace.count("ShowCursor"), 0u);

            // The user closes the frame: the pointer comes back until a new frame is drawn.
            x_tool(server.display(), {"wmctrl", "-c", std::string(desk::k_overlay_title)});
            EXPECT_TRUE(eventually([&] { return !desk::overlay_window_exists(env); }, std::chrono::seconds(20)));
            desk::keep_overlay_clear(env);
            EXPECT_TRUE(eventually([&] { return trace.count("ShowCursor") == 1; }, std::chrono::seconds(20)));
            auto again = engage_when_up();
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_TRUE(eventually([&] { return trace.count("HideCursor") == 2; }, std::chrono::seconds(20)));

            // Pictures while the frame shows: its page goes quiet for the capture and draws again
            // after it; the main window steps aside for the desk and only then.
            auto screens = desk::list_screens(env);
            ASSERT_TRUE(screens) << screens.error().message();
            ASSERT_TRUE(app->window_show("main"));
            ASSERT_TRUE(eventually([&] { return app->window_visible("main") == std::optional<bool>(true); },
                                   std::chrono::seconds(20)));
            const std::uint64_t acks = desk::overlay_quiet_acks.load();
            const auto main_bounds = app->window_outer_bounds("main");
            auto with_frame = desk::capture_screen_image(env, screens->front());
            ASSERT_TRUE(with_frame) << with_frame.error().message();
            EXPECT_GT(desk::overlay_quiet_acks.load(), acks);
            EXPECT_FALSE(desk::overlay_quiet.load());
            // The handshake gives the compositor a fixed 35 ms after the page's answer to show
            // the page faded out; a machine busy enough can take longer. Two more quiet captures
            // are kept, and one of the three must hold none of the frame's drawing.
            std::vector<brind::images::RgbImage> quiet_captures{*with_frame};
            for (int i = 0; i < 2; ++i)
                if (auto more = desk::capture_screen_image(env, screens->front())) quiet_captures.push_back(*more);
            brind::testing::TempDir project("brind-overlay-pictures");
            auto desk_shot = desk::capture_whole_desk(env, app.get(), project.path(), *screens, 1280);
            ASSERT_TRUE(desk_shot) << desk_shot.error().message();
            EXPECT_TRUE(desk::main_window_stepped_aside.load());
            EXPECT_EQ(app->window_visible("main"), std::optional<bool>(false));
            EXPECT_EQ(logged(desk::k_stepped_aside_line), 2);

            // The user clicks the frame's Stop, the one part of it that takes a click: the page
            // hears that the user took the desktop back, the runs are told to stop, and control
            // ends: frame unmapped, pointer shown, no key or button held.
            std::atomic<int> stops{0};
            desk::DesktopEnv stopper = env;
            stopper.stop_all_runs = [&stops] { stops += 1; };
            desk::set_user_stop_env(stopper);
            ASSERT_TRUE(eventually([] { return desk::overlay_stop_area().has_value(); }, std::chrono::seconds(20)));
            desk::refresh_overlay_input_shape();
            const auto area = *desk::overlay_stop_area();
            const auto origin = desk::overlay_origin().value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
            const std::size_t from = recorder.mark();
            x_tool(server.display(), {"xdotool", "mousemove", std::to_string(origin.first + area.x + area.width / 2),
                                      std::to_string(origin.second + area.y + area.height / 2), "click", "1"});
            ASSERT_TRUE(eventually([&] { return stops.load() == 1; }, std::chrono::seconds(20)));
            EXPECT_TRUE(recorder.events(from, "button").empty());
            // The runs are told to stop before the desktop is handed back, on the same thread,
            // so the main window's return comes just after the stop.
            EXPECT_TRUE(eventually([] { return !desk::main_window_stepped_aside.load(); }, std::chrono::seconds(20)));
            EXPECT_TRUE(eventually([&] { return app->window_visible("main") == std::optional<bool>(true); },
                                   std::chrono::seconds(20)));
            // Without the frame the screen looks as it did in the quiet capture: none of the
            // frame's drawing was in it. The main window is left out of the comparison: the window
            // manager may place it anew when it is shown again, and it is not what this checks.
            const auto main_then = main_bounds;
            EXPECT_TRUE(eventually(
                [&] {
                    auto plain = desk::capture_screen_image(env, screens->front());
                    if (!plain) return false;
                    return std::ranges::any_of(quiet_captures, [&](const brind::images::RgbImage& quiet) {
                    if (plain->rgb.size() != quiet.rgb.size()) return false;
                    const auto main_now = app->window_outer_bounds("main");
                    const auto in_main = [&](std::int64_t x, std::int64_t y) {
                        for (const auto& b : {main_then, main_now})
                            if (b && x >= b->x && y >= b->y && x < b->x + std::int64_t(b->width) &&
                                y < b->y + std::int64_t(b->height))
                                return true;
                        return false;
                    };
                    std::size_t differing = 0;
                    for (std::size_t i = 0; i < plain->rgb.size(); ++i) {
                        const std::size_t pixel = i / 3;
                        if (in_main(screens->front().x + std::int64_t(pixel % plain->width),
                                    screens->front().y + std::int64_t(pixel / plain->width)))
                            continue;
                        if (std::abs(int(plain->rgb[i]) - int(quiet.rgb[i])) > 16) ++differing;
                    }
                    return differing < plain->rgb.size() / 1000;
                    });
                },
                std::chrono::seconds(20)));
            EXPECT_FALSE(brind::tools::computer_use_active.load());
            EXPECT_TRUE(eventually([&] { return !ow_viewable(server.display()); }, std::chrono::seconds(20)));
            EXPECT_TRUE(eventually([&] { return trace.count("ShowCursor") == 2; }, std::chrono::seconds(20)));
            EXPECT_FALSE(std::filesystem::exists(data.path() / desk::k_cursor_marker_file));
            EXPECT_TRUE(desk::held_keys().empty());
            EXPECT_TRUE(desk::held_buttons().empty());
        });
        std::thread([&] {
            if (worker.joinable()) worker.join();
            app->exit(0);
        }).detach();
    });
    EXPECT_EQ(status, 0);
    compositor.reset();
    server.kill_server();  // ends the watch with its display
    if (watch.joinable()) watch.join();
    desk::reset_input_watch_for_tests();
    desk::detail::reset_overlay_for_tests();
    desk::set_user_stop_env({});
}

}  // namespace
