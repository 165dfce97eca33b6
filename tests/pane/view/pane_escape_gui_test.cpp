// The user's own Escape key through the X server. Alone on the display: a key goes to the
// window that has the focus, which another test's window could take.
#include "pane/pane_fixture.hpp"

#include "pane/view/pane_watch.hpp"
#include "platform/process.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace brind::testing {
namespace {

// Focuses window "main" and presses Escape there, as the user's keyboard would.
bool escape_to_main_window(shell::App& app) {
    unsigned long xid = 0;
    shell::run_on_main_and_wait(
        [&] {
            if (GtkWindow* w = app.gtk_window_of("main"))
                if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) xid = gdk_x11_window_get_xid(gdk);
        },
        std::chrono::seconds(20));
    if (!xid) return false;
    auto out = process::run({.argv = {"xdotool", "windowfocus", "--sync", std::to_string(xid), "key", "Escape"}},
                            std::chrono::seconds(30), nullptr);
    return out && out->status.success();
}

Result<json> click(PaneFixture& f, double x, double y) {
    for (const char* type : {"mousePressed", "mouseReleased"})
        TRY(pane::pane_call(f.env(), "Input.dispatchMouseEvent",
                            {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}},
                            pane::k_pane_call_seconds));
    return json::object();
}

// The user's own Escape key, through the X server: it stamps the top window from a same-origin
// frame, and only the frame's own window from a cross-origin one.
TEST(PaneTakeover, TheUsersEscapeInFramesOfEitherOrigin) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    LocalHttpServer other;
    serve_page(other, "/inner", "<input id=x><script>addEventListener('keydown', (e) =>"
                                " parent.postMessage('cross:' + e.key, '*'));</script>");
    other.start();
    LocalHttpServer server;
    serve_page(server, "/inner", "<input id=x>");
    serve_page(server, "/", "<title>frames</title><script>window.keys = [];"
                            "addEventListener('message', (e) => window.keys.push(e.data));</script>"
                            "<iframe id=same src='/inner'></iframe>"
                            "<iframe id=cross src='" + other.url("/inner") + "'></iframe>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/"), 0, 0, 640, 400), k_ok);
        ASSERT_TRUE(f.page_says("document.getElementById('same').contentDocument?.getElementById('x') ? 1 : 0", 1));
        ASSERT_TRUE(other.wait_for_requests(1));
        ASSERT_TRUE(shell::focus_child_view(*f.app, pane::k_pane_label));
        auto stamp = [&] { return pane::pane_evaluate(f.env(), "window.__brind_escape_at || 0"); };
        auto press_escape = [&] { return escape_to_main_window(*f.app); };

        // Cross-origin first: the top window's stamp stays unset and an input goes through.
        f.page_js("document.getElementById('cross').focus(); document.getElementById('cross').contentWindow.focus()");
        ASSERT_TRUE(f.page_says("document.activeElement.id", "cross"));
        ASSERT_TRUE(press_escape());
        ASSERT_TRUE(f.page_says("window.keys.join()", "cross:Escape"));
        EXPECT_EQ(stamp(), 0);
        EXPECT_EQ(click(f, 5, 5), json::object());

        f.page_js("document.getElementById('same').contentDocument.getElementById('x').focus()");
        ASSERT_TRUE(press_escape());
        EXPECT_TRUE(eventually([&] { auto s = stamp(); return s && s->is_number() && s->get<double>() > 0; }));
        auto stopped = click(f, 5, 5);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), pane::k_takeover_text);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
