// The pane's state, theme, sound, pause, overlay and device commands through the program's
// dispatcher, on the real pane.
#include "pane/action_fixture.hpp"
#include "pane/view/capture.hpp"
#include "pane/actions/page_actions.hpp"
#include "pane/commands/pane_commands.hpp"
#include "pane/view/pane_watch.hpp"
#include "shell/child_view.hpp"

namespace brind::testing {
namespace {

TEST(PaneBackground, OnlySixHexDigits) {
    using Rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(pane::parse_pane_background("  #1E1e2F \t"), (Rgb{30, 30, 47}));
    EXPECT_EQ(pane::parse_pane_background("#000000"), (Rgb{0, 0, 0}));
    for (const char* bad : {"#abc", "#1e1e2g", "1e1e2f", "#1e1e2f00", "", "red", "rgb(1,2,3)", "# 1e1e2f"})
        EXPECT_FALSE(pane::parse_pane_background(bad)) << bad;
}

TEST(PaneStateCommands, StateThemeSoundPauseOverlayAndDevices) {
    LocalHttpServer server;
    serve_page(server, "/page", std::string("<!doctype html><title>state page</title>"
                                            "<button id=btn style='position:absolute;left:10px;top:10px;width:90px;"
                                            "height:30px'>b</button>") +
                                    k_event_log_script);
    serve_page(server, "/clear", "<!doctype html><style>html,body{background:transparent}</style>");
    server.start();
    PaneFixture f;
    f.run([&] {
        auto& state = pane::pane_state();
        const std::string not_open(pane::k_pane_not_open_text);
        EXPECT_EQ(f.command("pane_browser_state"), refused(not_open));

        // A theme set while no pane is open is the background of the next one.
        for (const char* bad : {"#abc", "#11223344", "#12345g"})
            EXPECT_EQ(f.command("pane_browser_theme", {{"background", bad}, {"dark", true}}), k_ok);
        EXPECT_FALSE(state.theme());
        EXPECT_EQ(f.command("pane_browser_theme", {{"background", " #1E1e2F "}, {"dark", false}}), k_ok);
        ASSERT_TRUE(state.theme());
        EXPECT_EQ(state.theme()->background, (std::array<std::uint8_t, 3>{30, 30, 47}));
        EXPECT_EQ(f.command("pane_browser_theme", {{"background", "#abc"}, {"dark", false}}), k_ok);
        EXPECT_EQ(state.theme()->background, (std::array<std::uint8_t, 3>{30, 30, 47}));
        // Sound off while closed is not remembered.
        EXPECT_EQ(f.command("pane_browser_muted", {{"muted", true}}), k_ok);

        ASSERT_EQ(f.open(server.url("/clear"), 0, 0, 200, 100), k_ok);
        ASSERT_TRUE(f.page_says("document.readyState", "complete"));
        EXPECT_FALSE(shell::child_view_muted(*f.app, pane::k_pane_label));
        // The page is transparent: what shows through is the theme.
        EXPECT_TRUE(eventually([&] {
            auto picture = pane::capture_pane_picture(f.env());
            if (!picture) return false;
            auto pixels = pane::decode_captured_image(*picture);
            return pixels && pixels->width > 10 && pixels->rgba[0] == 30 && pixels->rgba[1] == 30 &&
                   pixels->rgba[2] == 47;
        }));
        EXPECT_EQ(f.command("pane_browser_muted", {{"muted", true}}), k_ok);
        EXPECT_TRUE(shell::child_view_muted(*f.app, pane::k_pane_label));

        // The page's state.
        ASSERT_TRUE(open_logged_page(f, server.url("/page")));
        EXPECT_EQ(f.command("pane_browser_state"),
                  (json{{"ok", true}, {"value", {{"ready", true}, {"url", server.url("/page")}, {"title", "state page"}}}}));

        // Paused: the agent's click is refused until the user resumes.
        ASSERT_TRUE(open_logged_page(f, server.url("/page")));
        EXPECT_EQ(f.command("pane_browser_paused", {{"paused", true}}), k_ok);
        auto refused_click = act(f, "click", {{"selector", "#btn"}});
        ASSERT_FALSE(refused_click);
        EXPECT_EQ(refused_click.error().message(), pane::k_user_holds_pane_text);
        EXPECT_FALSE(state.marks.overlay_shown.load());
        EXPECT_EQ(f.command("pane_browser_paused", {{"paused", false}}), k_ok);
        auto click = act(f, "click", {{"selector", "#btn"}});
        EXPECT_TRUE(click) << click.error().message();

        // The overlay shows only while the pane does.
        EXPECT_EQ(f.command("pane_browser_overlay", {{"visible", true}}), k_ok);
        EXPECT_TRUE(state.marks.overlay_shown.load());
        ASSERT_EQ(f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        EXPECT_EQ(f.command("pane_browser_overlay", {{"visible", true}}), k_ok);
        EXPECT_FALSE(state.marks.overlay_shown.load());
        ASSERT_EQ(f.command("pane_browser_visible", {{"visible", true}}), k_ok);

        // Device views: the list, and a switch the WebKit pane takes without complaint.
        json devices = f.command("pane_browser_devices");
        ASSERT_EQ(devices["value"].size(), 9u);
        EXPECT_EQ(devices["value"][5]["id"], "pixel");
        EXPECT_EQ(f.command("pane_browser_device", {{"device", "pixel"}, {"width", 390}, {"height", 844}}), k_ok);
        EXPECT_EQ(f.command("pane_browser_device", {{"device", "desktop"}, {"width", 0}, {"height", 0}}), k_ok);
        EXPECT_EQ(f.command("pane_browser_device", {{"device", "iPhone 16"}, {"width", 1}, {"height", 1}}),
                  refused("unknown device view: iPhone 16"));
        EXPECT_EQ(f.command("pane_browser_device", {{"device", "pixel"}, {"width", 0}, {"height", 1}}),
                  refused("the device view has no room"));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
