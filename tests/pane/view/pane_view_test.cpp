// The pane's view: where it sits, what it keeps across a close, what it keeps apart from the
// main window, what it refuses to load, and its restart when its page stops answering.
#include "pane/pane_fixture.hpp"

#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <limits>

namespace brind::testing {
namespace {


json error_of(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST(PaneRect, RoundsAndClampsEveryNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y, w, h;
        shell::ChildRect want;
    } cases[] = {
        {10.5, 20.4, 640.5, 400.49, {11, 20, 641, 400}},
        {-3, -0.6, 0, 0, {0, 0, 1, 1}},
        {nan, nan, nan, nan, {0, 0, 1, 1}},
        {1e300, 5, -20, 1e12, {INT_MAX, 5, 1, INT_MAX}},
    };
    for (const auto& c : cases) EXPECT_EQ(pane::pane_rect(c.x, c.y, c.w, c.h), c.want) << c.x << " " << c.w;
}

TEST(PaneAddress, OpensWebPagesOnlyAndNamesParseFaultsFirst) {
    const std::string web_only(pane::k_web_pages_only_text);
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"  http://example.com  ", ""},
        {"https://example.com/a?b#c", ""},
        {"about:blank", ""},
        {"data:text/html,<p>x</p>", ""},
        {"blob:https://example.com/1", ""},
        {"brind://app/index.html", web_only},
        {"brind-media://localhost/etc/passwd", web_only},
        {"file:///etc/passwd", web_only},
        {"javascript:alert(1)", web_only},
        {"ftp://example.com/", web_only},
        {"example.com", "that is not an address a browser can open: relative URL without a base"},
        {"http://exa mple.com", "that is not an address a browser can open: invalid domain character"},
    };
    for (const auto& c : cases) {
        auto parsed = pane::pane_address(c.text);
        if (c.error.empty())
            EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        else
            EXPECT_EQ(parsed ? "accepted" : parsed.error().message(), c.error) << c.text;
    }
}

TEST(PaneView, OpenTwiceMovesAndRenavigatesTheOneView) {
    LocalHttpServer server;
    serve_page(server, "/a", "<title>a</title><p>a</p>");
    serve_page(server, "/b", "<title>b</title><p>b</p>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/a"), 10, 20, 640, 400), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "a"));
        EXPECT_TRUE(f.page_says("[innerWidth, innerHeight]", json::array({640, 400})));
        ASSERT_EQ(f.open("  " + server.url("/b") + "  ", 30, 40, 320, 200), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "b"));
        EXPECT_TRUE(f.page_says("[innerWidth, innerHeight]", json::array({320, 200})));
        EXPECT_EQ(f.watch_starts.load(), 1);
        EXPECT_TRUE(eventually([&] { return f.count_events("pane-browser-nav") >= 2; }));
        auto placement = pane::pane_state().placement();
        ASSERT_TRUE(placement);
        EXPECT_EQ(placement->url, server.url("/b"));
        EXPECT_EQ(placement->width, 320);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

// An open answers at once and the page follows; whoever waits for it asks the state. While the
// page asked for is still on its way (the server holds it back), the document that answers is
// a new pane's empty one or the page being left, and neither is the page: it is not ready.
TEST(PaneView, TheStateIsNotReadyWhileTheAskedPageIsOnItsWay) {
    LocalHttpServer server;
    serve_page(server, "/old", "<title>old</title><p>old</p>");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> asked{0};
    server.server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        res.set_content("<!doctype html><title>held</title><button id=btn>Buy</button>", "text/html");
    });
    server.start();
    auto let_go = [&] {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
    };
    PaneFixture f;
    f.run([&] {
        auto state_is = [&](const json& want) { return eventually([&] { return f.command("pane_browser_state") == json{{"ok", true}, {"value", want}}; }); };
        for (const bool reused : {false, true}) {
            SCOPED_TRACE(reused ? "a pane showing another page" : "a new pane");
            {
                std::lock_guard lock(m);
                release = false;
            }
            const int before = asked.load();
            if (reused) {
                ASSERT_EQ(f.open(server.url("/old")), k_ok);
                ASSERT_TRUE(state_is({{"ready", true}, {"url", server.url("/old")}, {"title", "old"}}));
            }
            ASSERT_EQ(f.open(server.url("/held")), k_ok);
            ASSERT_TRUE(eventually([&] { return asked.load() > before; }));
            const json held = f.command("pane_browser_state");
            let_go();
            ASSERT_EQ(held["ok"], true) << held;
            EXPECT_EQ(held["value"]["ready"], false) << held;
            EXPECT_TRUE(state_is({{"ready", true}, {"url", server.url("/held")}, {"title", "held"}}));
        }
    });
    let_go();
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneView, AZeroSizeMakesAOnePixelPane) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>t</title>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/"), -50, -1, 0, 0), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "t"));
        EXPECT_TRUE(f.page_says("[innerWidth, innerHeight]", json::array({1, 1})));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneView, CloseKeepsTheUsersHoldAndThePlacement) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>t</title>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "t"));
        ASSERT_EQ(f.command("pane_browser_paused", {{"paused", true}}), k_ok);
        pane::pane_state().marks.design.store(true);
        ASSERT_EQ(f.command("pane_browser_close"), k_ok);
        EXPECT_TRUE(eventually([&] { return !pane::pane_exists(f.env()); }));
        auto& marks = pane::pane_state().marks;
        EXPECT_FALSE(marks.shown.load());
        EXPECT_FALSE(marks.design.load());
        EXPECT_TRUE(marks.paused.load());
        ASSERT_TRUE(pane::pane_state().placement());
        EXPECT_EQ(pane::pane_state().placement()->url, server.url("/"));
        EXPECT_EQ(f.command("pane_browser_close"), k_ok);  // again, with nothing to close
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        EXPECT_TRUE(marks.paused.load());
        EXPECT_TRUE(marks.shown.load());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

// The cookies the main window's own web context holds for `uri`.
std::vector<std::string> main_cookies(shell::App& app, const std::string& uri) {
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = promise->get_future();
    shell::run_on_main_and_wait(
        [&] {
            WebKitWebView* view = app.web_view_of("main");
            WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view));
            auto* p = new std::shared_ptr<std::promise<std::vector<std::string>>>(promise);
            webkit_cookie_manager_get_cookies(
                cookies, uri.c_str(), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<std::promise<std::vector<std::string>>>> p(
                        static_cast<std::shared_ptr<std::promise<std::vector<std::string>>>*>(data));
                    std::vector<std::string> names;
                    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                    for (GList* l = list; l; l = l->next) names.push_back(soup_cookie_get_name(static_cast<SoupCookie*>(l->data)));
                    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                    (*p)->set_value(names);
                },
                p);
        },
        std::chrono::seconds(20));
    if (future.wait_for(k_page_wait) != std::future_status::ready) return {"no answer"};
    return future.get();
}

TEST(PaneView, KeepsItsCookiesInItsOwnPrivateProfile) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>t</title><script>document.cookie = 'pane_only=1; max-age=3600';</script>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        EXPECT_TRUE(f.page_says("document.cookie", "pane_only=1"));
        EXPECT_EQ(main_cookies(*f.app, server.url("/")), std::vector<std::string>{});
        struct stat st{};
        ASSERT_EQ(::stat((f.data_dir / "pane-browser").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneView, RefusesTheAppsSchemesLocalFilesAndScriptAddresses) {
    LocalHttpServer server;
    serve_page(server, "/links",
               "<title>links</title>"
               "<a id=file href='file:///etc/passwd'>f</a><a id=app href='brind://app/index.html'>a</a>"
               "<a id=media href='brind-media://localhost/etc/passwd'>m</a>"
               "<a id=script href='javascript:document.title=\"ran\"'>j</a>"
               "<a id=redirect_file href='/to-file'>r</a><a id=redirect_app href='/to-app'>r</a>"
               "<a id=end href='/end'>e</a>"
               "<iframe id=frame></iframe>");
    serve_page(server, "/end", "<title>end</title>");
    server.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server.server.Get("/to-app", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("brind://app/index.html");
    });
    server.start();
    PaneFixture f;
    f.run([&] {
        const std::string web_only(pane::k_web_pages_only_text);
        for (const char* refused : {"brind://app/", "brind-media://localhost/x", "file:///etc/passwd", "javascript:1"})
            EXPECT_EQ(f.open(refused), error_of(web_only)) << refused;
        EXPECT_FALSE(pane::pane_exists(f.env()));
        ASSERT_EQ(f.open(server.url("/links")), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "links"));
        for (const char* refused : {"brind://app/", "file:///etc/passwd", "javascript:document.title='ran'"})
            EXPECT_EQ(f.command("pane_browser_navigate", {{"url", refused}}), error_of(web_only)) << refused;
        // The page's own attempts: links, a frame and redirects.
        auto click = [&](const std::string& id) { f.page_js("document.getElementById('" + id + "').click()"); };
        for (const char* id : {"file", "app", "media"}) click(id);
        f.page_js("document.getElementById('frame').src = 'file:///etc/passwd'");
        f.page_js("location.href = 'brind://app/index.html'");
        EXPECT_EQ(f.page_js("document.title"), "links");
        EXPECT_EQ(f.page_js("document.getElementById('frame').contentDocument?.body?.textContent ?? ''"), "");
        // A redirect to a refused address ends the load, and the engine may still be winding it
        // up when the next address is asked for: that one is asked again until it shows.
        auto go = [&](const std::string& path, const std::string& title) {
            return eventually([&] {
                if (f.command("pane_browser_navigate", {{"url", server.url(path)}}) != k_ok) return false;
                return eventually([&] { return f.page_js("document.title") == title; }, 3s);
            });
        };
        click("redirect_file");
        EXPECT_TRUE(eventually([&] { return server.requests.load() >= 2; }));
        ASSERT_TRUE(go("/links", "links"));
        const int before = server.requests.load();
        click("redirect_app");
        EXPECT_TRUE(eventually([&] { return server.requests.load() > before; }));
        ASSERT_TRUE(go("/end", "end"));
        for (const auto& e : f.events()) {
            std::string to = e[1].is_string() ? e[1].get<std::string>() : "";
            EXPECT_TRUE(to.starts_with("http://127.0.0.1:")) << to;
        }
        EXPECT_EQ(pane::pane_current_url(f.env()), server.url("/end"));
        // The pane's pages get no command channel; the page's calls all came from "main".
        EXPECT_EQ(f.page_js("String(window.webkit && window.webkit.messageHandlers &&"
                            " window.webkit.messageHandlers.brind)"),
                  "undefined");
        for (const auto& call : f.calls()) EXPECT_TRUE(call.starts_with("main ")) << call;
    });
    SKIP_WITHOUT_DISPLAY(f);
}

// A page that hangs its own main thread on the first load only, so that the restarted pane can
// answer.
struct HangsOnce {
    LocalHttpServer server;
    std::atomic<int> loads{0};
    HangsOnce() {
        server.server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            bool first = loads.fetch_add(1) == 0;
            res.set_content(std::string("<title>t</title><body") + (first ? " data-hang=1" : "") +
                                "><script>addEventListener('mousedown', () => {"
                                " document.body.dataset.pressed = (+document.body.dataset.pressed || 0) + 1;"
                                " if (document.body.dataset.hang) for (;;) {} });</script>",
                            "text/html");
        });
        server.start();
    }
};

const char* k_hang_script = "document.body.dataset.hang ? (() => { for (;;) {} })() : 'fresh'";

json evaluate_params(const std::string& script) { return {{"expression", script}, {"returnByValue", true}}; }

TEST(PaneRestart, TheSecondTimeOutBringsThePageBackInSafeModeStillHidden) {
    HangsOnce page;
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(page.server.url("/")), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "t"));
        ASSERT_EQ(f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        auto first = pane::pane_call(f.env(), "Runtime.evaluate", evaluate_params(k_hang_script), 1);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), pane::k_page_late_text);
        EXPECT_FALSE(pane::pane_state().safe_mode.load());
        // The limit also bounds the restarted pane's first answer, which on a loaded machine
        // needs a new web process and the page's load.
        auto second = pane::pane_call(f.env(), "Runtime.evaluate", evaluate_params(k_hang_script), 10);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(*second, (json{{"result", {{"value", "fresh"}}}}));
        EXPECT_TRUE(pane::pane_state().safe_mode.load());
        EXPECT_FALSE(pane::pane_state().marks.shown.load());
        EXPECT_TRUE(std::filesystem::is_directory(f.data_dir / "pane-browser-safe"));
        EXPECT_EQ(f.page_js("document.visibilityState"), "hidden");
        // Closed and opened again, the pane keeps to the safe profile.
        ASSERT_EQ(f.command("pane_browser_close"), k_ok);
        EXPECT_TRUE(eventually([&] { return !pane::pane_exists(f.env()); }));
        // The closed pane's web processes may still write their last files there as it goes.
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            std::filesystem::remove_all(f.data_dir / "pane-browser-safe", ec);
            return !ec && !std::filesystem::exists(f.data_dir / "pane-browser-safe");
        }));
        ASSERT_EQ(f.open(page.server.url("/")), k_ok);
        EXPECT_TRUE(std::filesystem::is_directory(f.data_dir / "pane-browser-safe"));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneRestart, AnInputThatTimedOutIsNotSentAgain) {
    HangsOnce page;
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(page.server.url("/")), k_ok);
        EXPECT_TRUE(f.page_says("document.title", "t"));
        json press = {{"type", "mousePressed"}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}};
        auto first = pane::pane_call(f.env(), "Input.dispatchMouseEvent", press, 1);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), pane::k_page_late_text);
        auto second = pane::pane_call(f.env(), "Input.dispatchMouseEvent", press, 1);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  std::string(pane::k_page_late_text) + std::string(pane::k_restarted_suffix));
        EXPECT_TRUE(f.page_says("document.title", "t"));
        EXPECT_EQ(f.page_js("document.body.dataset.pressed ?? 'none'"), "none");
        EXPECT_EQ(page.loads.load(), 2);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneRestart, WithoutAPlacementThereIsNoPageToBringBack) {
    HangsOnce page;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(pane::open_pane_browser(f.env(), page.server.url("/"), 0, 0, 300, 300));
        EXPECT_TRUE(f.page_says("document.title", "t"));
        // Its navigation is told to the interface, with no placement to record it in.
        EXPECT_TRUE(eventually([&] { return f.count_events("pane-browser-nav") == 1; }));
        EXPECT_FALSE(pane::pane_state().placement());
        (void)pane::pane_call(f.env(), "Runtime.evaluate", evaluate_params(k_hang_script), 1);
        auto second = pane::pane_call(f.env(), "Runtime.evaluate", evaluate_params("1"), 1);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), std::string(pane::k_page_late_text) +
                                                "; restarting the browser pane failed: there is no page to bring back");
        EXPECT_FALSE(pane::pane_state().safe_mode.load());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
