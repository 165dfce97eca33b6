// The interface's pane commands through the program's dispatcher, as the page sends them.
#include "pane/pane_fixture.hpp"

namespace brind::testing {
namespace {

TEST(PaneCommands, AnswerAsTheInterfaceExpectsOpenOrClosed) {
    LocalHttpServer server;
    std::atomic<int> loads_of_b{0};
    serve_page(server, "/a", "<title>a</title>");
    server.server.Get("/b", [&](const httplib::Request&, httplib::Response& res) {
        ++loads_of_b;
        res.set_content("<title>b</title>", "text/html");
    });
    serve_page(server, "/", "<title>root</title>");
    server.start();
    PaneFixture f;
    f.run([&] {
        const std::string not_open(pane::k_pane_not_open_text);
        const std::string no_base = "that is not an address a browser can open: relative URL without a base";
        auto& state = pane::pane_state();

        // Closed: what only places or shows the pane succeeds silently; what needs it says so.
        EXPECT_EQ(f.command("pane_browser_bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}), k_ok);
        EXPECT_FALSE(state.placement());
        EXPECT_EQ(f.command("pane_browser_visible", {{"visible", true}}), k_ok);
        EXPECT_TRUE(state.marks.shown.load());
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", server.url("/a")}}), refused(not_open));
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", "example.com"}}), refused(no_base));
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "Back"}}), refused("unknown browser action: Back"));
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "back "}}), refused("unknown browser action: back "));
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "back"}}), refused(not_open));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(f.command("pane_browser_close"), k_ok);
            EXPECT_EQ(f.command("pane_browser_release"), k_ok);
        }
        // A refused address is still what the interface last asked for.
        EXPECT_EQ(f.open("not an address"), refused(no_base));
        ASSERT_TRUE(state.placement());
        EXPECT_EQ(state.placement()->url, "not an address");
        EXPECT_FALSE(pane::pane_exists(f.env()));

        // Open: the bounds change only the numbers; navigation takes the trimmed, normalised address.
        ASSERT_EQ(f.open(server.url("/a"), 5, 6, 300, 200), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "a"));
        EXPECT_EQ(f.command("pane_browser_bounds", {{"x", 7}, {"y", 8}, {"width", 320}, {"height", 210}}), k_ok);
        EXPECT_TRUE(eventually([&] { return f.page_js("innerWidth") == 320; }));
        EXPECT_EQ(state.placement()->url, server.url("/a"));
        EXPECT_EQ(state.placement()->x, 7);
        EXPECT_EQ(state.placement()->height, 210);
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", "  " + server.base() + "  "}}), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "root"));
        EXPECT_EQ(pane::pane_current_url(f.env()), server.base() + "/");
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", "example.com"}}), refused(no_base));
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", "about:blank"}}), k_ok);
        EXPECT_TRUE(eventually([&] { return pane::pane_current_url(f.env()) == "about:blank"; }));

        // Back, forward and reload go through the page's own history.
        ASSERT_EQ(f.command("pane_browser_navigate", {{"url", server.url("/a")}}), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "a"));
        ASSERT_EQ(f.command("pane_browser_navigate", {{"url", server.url("/b")}}), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "b"));
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "back"}}), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "a"));
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "forward"}}), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "b"));
        const int before = loads_of_b.load();
        EXPECT_EQ(f.command("pane_browser_history", {{"action", "reload"}}), k_ok);
        EXPECT_TRUE(eventually([&] { return loads_of_b.load() > before; }));
        EXPECT_EQ(state.placement()->url, server.url("/b"));

        // Hidden and shown again.
        EXPECT_EQ(f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        EXPECT_FALSE(state.marks.shown.load());
        EXPECT_TRUE(f.page_says("document.visibilityState", "hidden"));
        EXPECT_EQ(f.command("pane_browser_visible", {{"visible", true}}), k_ok);
        EXPECT_TRUE(f.page_says("document.visibilityState", "visible"));
        EXPECT_EQ(f.command("pane_browser_close"), k_ok);
        EXPECT_TRUE(eventually([&] { return !pane::pane_exists(f.env()); }));
        EXPECT_EQ(f.command("pane_browser_navigate", {{"url", server.url("/a")}}), refused(not_open));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneCommands, TakeThePanesPictureAndShowTheCursor) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>t</title>");
    server.start();
    PaneFixture f;
    f.run([&] {
        EXPECT_EQ(f.command("pane_browser_png"), refused(std::string(pane::k_pane_not_open_text)));
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "t"));
        json png = f.command("pane_browser_png");
        ASSERT_EQ(png["ok"], true) << png.dump();
        EXPECT_TRUE(png["value"].get<std::string>().starts_with("data:image/png;base64,"));
        EXPECT_EQ(f.command("pane_browser_overlay", {{"visible", true}}), k_ok);
        EXPECT_TRUE(pane::pane_state().marks.overlay_shown.load());
        EXPECT_EQ(f.command("pane_browser_paused", {{"paused", true}}), k_ok);
        EXPECT_FALSE(pane::pane_state().marks.overlay_shown.load());
        EXPECT_TRUE(pane::pane_state().marks.paused.load());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
