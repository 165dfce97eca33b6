// The motion kit's block pages in Debian's Chromium, headless, as the unprivileged test user,
// with every host name mapped to nothing: each page of a shelf loads from a folder of the
// embedded pages with no console error and no request outside that folder, settles
// window.ready, and draws the same pixels at t after a seek elsewhere (and other pixels there).
// One case per shelf, so the shelves run side by side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chrome/chromium_pipe.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"
#include "motion_blocks_fixture.hpp"
#include "pane/headless_fixture.hpp"

namespace brind::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PageReport {
    bool loaded = false;
    bool ready = false;
    json film;                          // [width, height, end] as the page declares them
    std::vector<std::string> errors;    // console errors, uncaught exceptions, error log entries
    std::vector<std::string> requests;  // requests for anything but files of the kit folder
    bool same_again = false;            // t, elsewhere, t: the first and the last frame are equal
    bool moved = false;                 // the frame elsewhere differs from the one at t
};

json evaluate_awaited(chrome_test::ChromiumPipe& browser, const std::string& session, const std::string& expression) {
    const auto r = browser.call("Runtime.evaluate",
                                {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session,
                                std::chrono::seconds(25));
    if (r.contains("exceptionDetails")) return {{"threw", r["exceptionDetails"].value("text", "")}};
    if (!r.contains("result")) return r;
    return r["result"].value("value", json());
}

// The frame after seek(t) has been drawn, as a base64 PNG. The screenshot is taken until two in
// a row agree, so a capture that still shows an earlier frame on a busy machine is not compared.
std::string frame_at(chrome_test::ChromiumPipe& browser, const std::string& session, double t) {
    const auto drawn = evaluate_awaited(
        browser, session,
        "Promise.resolve(window.seek(" + std::to_string(t) +
            ")).then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))");
    if (drawn != json(true)) return "seek failed: " + drawn.dump();
    std::string last;
    for (int i = 0; i < 8; ++i) {
        const auto shot = browser.call("Page.captureScreenshot", {{"format", "png"}, {"optimizeForSpeed", true}}, session,
                                       std::chrono::seconds(25));
        std::string data = shot.value("data", "");
        if (data.empty()) return "no screenshot: " + shot.dump();
        if (data == last) return data;
        last = std::move(data);
    }
    return last;
}

// One tab of the browser that the pages of a shelf are loaded in, one after another.
struct Tab {
    chrome_test::ChromiumPipe& browser;
    std::string target_id;
    std::string session;

    explicit Tab(chrome_test::ChromiumPipe& b) : browser(b) {
        // A browser starting beside many others can take a while to answer at all.
        const bool up = eventually(
            [&] { return browser.call("Browser.getVersion", {}, {}, std::chrono::seconds(5)).contains("product"); },
            std::chrono::seconds(90));
        if (!up) return;
        target_id = browser.call("Target.createTarget", {{"url", "about:blank"}}, {}, std::chrono::seconds(60))
                        .value("targetId", "");
        session = browser.attach(target_id);
        for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"})
            browser.call(domain, {}, session);
    }
    ~Tab() {
        if (!target_id.empty()) browser.call("Target.closeTarget", {{"targetId", target_id}});
    }
};

// Loads `page` (a file of the folder `kit`) in `tab` at its frame size and checks it.
// `settle_ms` bounds the wait for window.ready.
PageReport check_page(Tab& tab, const fs::path& kit, const fs::path& page, int width, int height, double end,
                      int settle_ms = 15000) {
    PageReport report;
    auto& browser = tab.browser;
    const std::string& session = tab.session;
    if (session.empty()) {
        report.errors.push_back("no page session");
        return report;
    }
    browser.events();
    // A quarter of the device scale: the page lays out at its own size and is rastered small,
    // which keeps a shelf of full-HD pages quick to capture.
    browser.call("Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", height}, {"deviceScaleFactor", 0.25}, {"mobile", false}}, session);
    const std::string url = "file://" + page.string();
    browser.call("Page.navigate", {{"url", url}}, session);
    report.loaded = eventually(
        [&] { return browser.evaluate(session, "location.href === " + json(url).dump() + " && document.readyState") ==
                     json("complete"); },
        std::chrono::seconds(25));
    if (report.loaded) {
        report.ready = evaluate_awaited(browser, session,
                                        "('ready' in window) && typeof window.seek === 'function' ? Promise.race(["
                                        "Promise.resolve(window.ready).then(() => 'settled'),"
                                        "new Promise((r) => setTimeout(() => r('pending'), " + std::to_string(settle_ms) +
                                            "))]) : 'off contract'") ==
                       json("settled");
        report.film = browser.evaluate(session, "typeof FILM === 'object' ? [FILM.width, FILM.height, FILM.end] : null");
    }
    if (report.ready) {
        const double t = end * 0.4, elsewhere = end * 0.95;
        const std::string first = frame_at(browser, session, t);
        const std::string other = frame_at(browser, session, elsewhere);
        const std::string again = frame_at(browser, session, t);
        report.same_again = first == again && first.size() > 100;
        report.moved = first != other;
    }
    // The page's events have all come in by now: every call above waited on the page.
    browser.call("Page.navigate", {{"url", "about:blank"}}, session);
    const std::string inside = "file://" + kit.string() + "/";
    for (const auto& e : browser.events()) {
        if (e.value("sessionId", "") != session) continue;
        const std::string method = e.value("method", "");
        const json& p = e.contains("params") ? e["params"] : json::object();
        if (method == "Runtime.exceptionThrown") {
            report.errors.push_back("exception: " + p["exceptionDetails"].dump());
        } else if (method == "Runtime.consoleAPICalled" && (p.value("type", "") == "error" || p.value("type", "") == "assert")) {
            report.errors.push_back("console: " + p["args"].dump());
        } else if (method == "Log.entryAdded" && p["entry"].value("level", "") == "error") {
            report.errors.push_back("log: " + p["entry"].value("text", "") + " " + p["entry"].value("url", ""));
        } else if (method == "Network.requestWillBeSent") {
            const std::string requested = p["request"].value("url", "");
            if (!requested.starts_with(inside) && requested != "about:blank") report.requests.push_back(requested);
        }
    }
    return report;
}

struct Browser {
    TempDir scratch{"brind-blocks"};
    fs::path kit = scratch.path() / "kit" / "blocks";
    std::unique_ptr<chrome_test::ChromiumPipe> pipe;

    Browser() {
        give_to_test_user(scratch.path());
        fs::create_directories(kit);
        const fs::path profile = scratch.path() / "profile";
        fs::create_directories(profile);
        // Without partial raster every frame is rastered whole: a region repainted alone can
        // round a translucent pixel one level apart from the same region painted with the rest,
        // which is the browser's and not the page's.
        pipe = std::make_unique<chrome_test::ChromiumPipe>(test_user_chromium(scratch.path(), scratch.path() / "home"),
                                                           profile, fs::path(),
                                                           std::vector<std::string>{"--host-resolver-rules=MAP * ~NOTFOUND", "--disable-partial-raster"});
    }
};

void expect_sound_page(const PageReport& r, const std::string& name, const json& film) {
    EXPECT_TRUE(r.loaded) << name << " did not load";
    EXPECT_TRUE(r.ready) << name << ": window.ready did not settle";
    EXPECT_EQ(r.film, film) << name << ": FILM differs from its INDEX.md bullet";
    for (const auto& e : r.errors) ADD_FAILURE() << name << " " << e;
    for (const auto& u : r.requests) ADD_FAILURE() << name << " asked for " << u;
    EXPECT_TRUE(r.same_again) << name << ": the frame at t changed after a seek elsewhere";
    EXPECT_TRUE(r.moved) << name << ": seeking elsewhere drew the same frame";
}

void check_shelf(const std::string& shelf) {
    if (const std::string missing = chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;
    std::vector<BlockBullet> on_shelf;
    for (auto& b : motion_block_bullets(motion_blocks_index_text()))
        if (b.shelf == shelf) on_shelf.push_back(std::move(b));
    ASSERT_FALSE(on_shelf.empty()) << "no shelf " << shelf << " in blocks/INDEX.md";
    Browser browser;
    ASSERT_TRUE(browser.pipe->started());
    Tab tab(*browser.pipe);
    ASSERT_FALSE(tab.session.empty()) << "the browser opened no tab";
    for (const auto& b : on_shelf) {
        const auto page = embedded_block_page(b.name);
        ASSERT_TRUE(page) << b.name << " is not embedded";
        const fs::path file = browser.kit / (b.name + ".html");
        put_file(file, *page);
        const PageReport r = check_page(tab, browser.kit, file, b.width, b.height, b.seconds);
        expect_sound_page(r, b.name, json::array({b.width, b.height, b.seconds}));
    }
}

TEST(MotionBlockPages, RingCarousels) { check_shelf("Ring carousels"); }
TEST(MotionBlockPages, WordRings) { check_shelf("Word rings"); }
TEST(MotionBlockPages, OrbitCarousels) { check_shelf("Orbit carousels"); }
TEST(MotionBlockPages, PathCarousels) { check_shelf("Path carousels"); }
TEST(MotionBlockPages, CoverFlowCarousels) { check_shelf("Cover-flow carousels"); }
TEST(MotionBlockPages, Showcase) { check_shelf("Showcase"); }
TEST(MotionBlockPages, LowerThirdsOnPanels) { check_shelf("Lower thirds on panels"); }
TEST(MotionBlockPages, LowerThirdsOnLines) { check_shelf("Lower thirds on lines"); }
TEST(MotionBlockPages, MovingTransitions) { check_shelf("Moving transitions"); }
TEST(MotionBlockPages, BreakingTransitions) { check_shelf("Breaking transitions"); }
TEST(MotionBlockPages, ShaderTransitions) { check_shelf("Shader transitions"); }
TEST(MotionBlockPages, FlashAndWipeTransitions) { check_shelf("Flash and wipe transitions"); }
TEST(MotionBlockPages, CameraMoves) { check_shelf("Camera moves"); }
TEST(MotionBlockPages, Code) { check_shelf("Code"); }
TEST(MotionBlockPages, Charts) { check_shelf("Charts"); }
TEST(MotionBlockPages, BoardsMapsAndLists) { check_shelf("Boards, maps and lists"); }
TEST(MotionBlockPages, LightAndLensEffects) { check_shelf("Light and lens effects"); }
TEST(MotionBlockPages, Backgrounds) { check_shelf("Backgrounds"); }

// The check itself: a page that logs an error, reaches for the network, draws at random
// is caught on each count; so are a page that ignores t and a window.ready that never settles.
TEST(MotionBlockPages, TheCheckCatchesAnUnsoundPage) {
    if (const std::string missing = chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Browser browser;
    ASSERT_TRUE(browser.pipe->started());
    Tab tab(*browser.pipe);
    ASSERT_FALSE(tab.session.empty()) << "the browser opened no tab";
    const fs::path file = browser.kit / "unsound.html";
    put_file(file, R"(<!doctype html><body style="margin:0"><img src="http://example.com/x.png" alt="">
<canvas id="c" width="320" height="180"></canvas><script>
const FILM = { width: 320, height: 180, end: 2 };
console.error('sample failure');
const g = document.getElementById('c').getContext('2d');
window.seek = function () { g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0'); g.fillRect(0, 0, 320, 180); };
window.ready = Promise.resolve();
</script>)");
    const PageReport r = check_page(tab, browser.kit, file, 320, 180, 2);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.film, json::array({320, 180, 2}));
    EXPECT_FALSE(r.errors.empty());
    EXPECT_EQ(r.requests, std::vector<std::string>{"http://example.com/x.png"});
    EXPECT_FALSE(r.same_again);

    const fs::path frozen = browser.kit / "frozen.html";
    put_file(frozen, R"(<!doctype html><body style="margin:0;background:#123"><script>
const FILM = { width: 320, height: 180, end: 2 };
window.seek = function () {}; window.ready = Promise.resolve();
</script>)");
    const PageReport f = check_page(tab, browser.kit, frozen, 320, 180, 2);
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.errors.empty());
    EXPECT_TRUE(f.same_again);
    EXPECT_FALSE(f.moved);

    const fs::path still = browser.kit / "still.html";
    put_file(still, R"(<!doctype html><body style="margin:0;background:#123"><script>
const FILM = { width: 320, height: 180, end: 2 };
window.seek = function () {}; window.ready = new Promise(() => {});
</script>)");
    const PageReport s = check_page(tab, browser.kit, still, 320, 180, 2, 2000);
    EXPECT_TRUE(s.loaded);
    EXPECT_FALSE(s.ready) << "a window.ready that never settles passed";
}

}  // namespace
}  // namespace brind::testing
