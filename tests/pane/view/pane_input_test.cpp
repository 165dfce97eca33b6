// The pane's scripts at work in a real page: script runs through the facade, the drive script's
// DOM events (into a shadow root and a same-origin frame), the takeover on the user's Escape,
// the page-error recorder, and a page that tries to forge the agent's stamps and functions.
#include "pane/pane_fixture.hpp"

#include "pane/view/pane_watch.hpp"


namespace brind::testing {
namespace {


// Every element sits at a fixed place, so the agent's points are known; every event the page
// sees is logged by the element it reached first (inside shadow roots and the frame too).
const char* k_drive_page = R"HTML(<!doctype html><title>drive</title>
<style>
  body { margin: 0; height: 3000px; } * { box-sizing: border-box; }
  .at { position: absolute; margin: 0; padding: 0; border: 0; }
  #list { list-style: none; } #item { left: 0; top: 0; width: 200px; height: 50px; }
</style>
<ul id=list class=at><li id=item class=at><span id=left class=at style="left:10px;top:10px;width:60px;height:30px">l</span><span id=right class=at style="left:100px;top:10px;width:60px;height:30px">r</span></li></ul>
<input id=field class=at style="left:10px;top:60px;width:150px;height:24px">
<input id=cancel class=at style="left:200px;top:60px;width:80px;height:24px">
<button id=btn class=at style="left:10px;top:100px;width:80px;height:30px">b</button>
<div id=host class=at style="left:10px;top:140px;width:100px;height:30px"></div>
<form id=form><input id=formfield class=at style="left:10px;top:190px;width:150px;height:24px"></form>
<iframe id=frame class=at style="left:300px;top:0;width:300px;height:200px" srcdoc="<body style='margin:0'><button id=fbtn style='position:absolute;left:20px;top:20px;width:80px;height:30px'>f</button><input id=finput style='position:absolute;left:20px;top:80px;width:100px;height:24px'></body>"></iframe>
<script>
  window.log = [];
  const types = ['click', 'dblclick', 'auxclick', 'contextmenu', 'mousedown', 'keydown', 'keypress', 'input', 'submit'];
  const watch = (doc) => types.forEach((t) => doc.addEventListener(t, (e) => {
    const first = e.composedPath()[0];
    window.log.push(t + ':' + (first.id || first.nodeName));
  }, true));
  watch(document);
  document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML =
    '<button id=inner style="width:100px;height:30px">in</button>';
  document.getElementById('form').addEventListener('submit', (e) => { e.preventDefault(); log.push('submitted'); });
  document.getElementById('cancel').addEventListener('keydown', (e) => e.preventDefault());
  document.addEventListener('pointerdown', (e) => { if (window.cancelPointer) e.preventDefault(); }, true);
  const frame = document.getElementById('frame');
  frame.addEventListener('load', () => watch(frame.contentDocument));
</script>)HTML";

struct DrivePage {
    LocalHttpServer server;
    DrivePage() {
        serve_page(server, "/", k_drive_page);
        server.start();
    }
};

class Driver {
public:
    explicit Driver(PaneFixture& f) : f_(f) {}

    Result<json> mouse(const std::string& type, double x, double y, const std::string& button = "left",
                       int clicks = 1) {
        return pane::pane_call(f_.env(), "Input.dispatchMouseEvent",
                               {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", clicks}},
                               pane::k_pane_call_seconds);
    }
    Result<json> click(double x, double y) {
        TRY(mouse("mousePressed", x, y));
        return mouse("mouseReleased", x, y);
    }
    Result<json> key(json params) {
        if (!params.contains("type")) params["type"] = "keyDown";
        return pane::pane_call(f_.env(), "Input.dispatchKeyEvent", params, pane::k_pane_call_seconds);
    }
    Result<json> text(const std::string& text) {
        return pane::pane_call(f_.env(), "Input.insertText", {{"text", text}}, pane::k_pane_call_seconds);
    }
    // The page's log since the last call.
    json log() {
        json out = f_.page_js("window.log.splice(0)");
        return out;
    }
    bool logged(const std::string& entry) {
        for (const auto& e : log())
            if (e == entry) return true;
        return false;
    }
    // A stamp as the Escape watch makes it, in the agent's world, after the agent's last input.
    void user_pressed_escape() {
        ASSERT_TRUE(pane::pane_evaluate(f_.env(), "const t = Math.max(Date.now(), (window.__brind_drive_at || 0) + 1);"
                                                  "window.__brind_escape_at = t; while (Date.now() <= t) {} t"));
    }

private:
    PaneFixture& f_;
};

bool open_drive_page(PaneFixture& f, DrivePage& page) {
    if (f.open(page.server.url("/"), 0, 0, 640, 400) != k_ok) return false;
    return f.page_says("document.getElementById('frame').contentDocument?.getElementById('fbtn') ? 1 : 0", 1);
}

TEST(PaneScripts, RunThroughTheFacadeWithTheirValuesOrTheirFaults) {
    DrivePage page;
    PaneFixture f;
    f.run([&] {
        auto none = pane::pane_evaluate(f.env(), "1");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), pane::k_pane_not_open_text);
        ASSERT_TRUE(open_drive_page(f, page));
        struct Case {
            const char* script;
            json value;            // when it answers
            const char* fault;     // a piece of the error text when it fails
        } cases[] = {
            {"1 + 1", 2, nullptr},
            {"undefined", nullptr, nullptr},
            {"(function () {})", nullptr, nullptr},
            {"Symbol('x')", nullptr, nullptr},
            {"var a = 3; a * 2", 6, nullptr},
            {"document.title", "drive", nullptr},
            {"new Promise((r) => setTimeout(() => r({ n: 5 }), 30))", json{{"n", 5}}, nullptr},
            {"throw new Error('boom')", nullptr, "boom"},
            {"Promise.reject(new Error('refused'))", nullptr, "refused"},
            {"this is no script", nullptr, "SyntaxError"},
        };
        for (const auto& c : cases) {
            auto answer = pane::pane_evaluate(f.env(), c.script);
            if (c.fault) {
                ASSERT_FALSE(answer) << c.script;
                EXPECT_NE(answer.error().message().find(c.fault), std::string::npos) << answer.error().message();
            } else {
                ASSERT_TRUE(answer) << c.script << ": " << answer.error().message();
                EXPECT_EQ(*answer, c.value) << c.script;
            }
        }
        auto handle = pane::pane_call(f.env(), "Runtime.evaluate", {{"expression", "1"}}, 5);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().message(), "a handle to a page object is not available on this system");
        EXPECT_EQ(pane::pane_call(f.env(), "Emulation.setDeviceMetricsOverride", {{"width", 10}}, 5), json::object());
        auto chooser = pane::pane_call(f.env(), "Page.setInterceptFileChooserDialog", {{"enabled", true}}, 5);
        ASSERT_FALSE(chooser);
        EXPECT_EQ(chooser.error().message(),
                  "the browser pane cannot do Page.setInterceptFileChooserDialog on this system");
        auto late = pane::pane_call(f.env(), "Runtime.evaluate",
                                    {{"expression", "for (;;) {}"}, {"returnByValue", true}}, 1);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), pane::k_page_late_text);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneScripts, ThePageErrorRecorderKeepsTheLast50ShortEntries) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>errors</title><script>"
                            "for (let i = 0; i < 60; i++) console.error('e' + i, 'x'.repeat(700));"
                            "console.error(new Error('thrown'), { a: 1 });</script>"
                            "<img src='/missing.png'>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        EXPECT_TRUE(f.page_says("__bmErrors.some((e) => e.kind === 'load')", true));
        json errors = f.page_js("__bmErrors");
        ASSERT_TRUE(errors.is_array());
        EXPECT_EQ(errors.size(), 50u);
        for (const auto& e : errors) EXPECT_LE(e["message"].get<std::string>().size(), 600u);
        EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("e12 "));
        EXPECT_EQ(errors[0]["kind"], "console");
        std::string last_console = errors[48]["message"];
        EXPECT_TRUE(last_console.starts_with("Error: thrown")) << last_console;
        EXPECT_NE(last_console.find("{\"a\":1}"), std::string::npos);
        EXPECT_EQ(errors[49]["message"], "failed to load " + server.url("/missing.png"));
        // The agent's world sees none of the page's globals.
        EXPECT_EQ(pane::pane_evaluate(f.env(), "typeof window.__bmErrors + ' ' + typeof window.log"),
                  "undefined undefined");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

// The engine grants no pointer lock here, so the guard's own world is told the pointer is locked.
TEST(PaneScripts, ThePointerGuardDropsJumpsWhileThePointerIsLocked) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>guard</title><script>window.moves = [];"
                            "addEventListener('mousemove', (e) => moves.push(e.movementX), true);"
                            "window.move = (x) => dispatchEvent(new MouseEvent('mousemove', { movementX: x }));</script>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/")), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "guard"));
        f.page_js("move(300); 1");
        ASSERT_TRUE(pane::pane_evaluate(f.env(), "Object.defineProperty(document, 'pointerLockElement',"
                                                 " { get: () => document.body, configurable: true }); 1"));
        f.page_js("[10, 30, 300, 100, 260, 1700, -1700].forEach(move); 1");
        EXPECT_EQ(f.page_js("moves"), json::array({300, 10, 30, 100, 260}));
        // A new lock starts from nothing remembered.
        f.page_js("moves.length = 0; document.dispatchEvent(new Event('pointerlockchange')); [251, 121].forEach(move); 1");
        EXPECT_EQ(f.page_js("moves"), json::array({121}));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneDrive, SendsTheEventsARealPointerAndKeyboardWould) {
    DrivePage page;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_drive_page(f, page));
        Driver d(f);
        d.log();
        // Pressed on one child of the list item, released on another: the click goes to the item.
        ASSERT_EQ(d.mouse("mousePressed", 40, 25), json::object());
        ASSERT_EQ(d.mouse("mouseReleased", 130, 25), json::object());
        EXPECT_TRUE(d.logged("click:item"));
        // A double click reports its detail.
        ASSERT_TRUE(d.mouse("mousePressed", 40, 25, "left", 2));
        ASSERT_TRUE(d.mouse("mouseReleased", 40, 25, "left", 2));
        EXPECT_TRUE(d.logged("dblclick:left"));
        // Into an open shadow root and a same-origin frame.
        ASSERT_TRUE(d.click(50, 155));
        EXPECT_TRUE(d.logged("click:inner"));
        ASSERT_TRUE(d.click(300 + 50, 35));
        EXPECT_TRUE(d.logged("click:fbtn"));
        // The right button: a context menu even when the page cancels the pointer press.
        f.page_js("window.cancelPointer = true");
        ASSERT_TRUE(d.mouse("mousePressed", 40, 110, "right"));
        json log = d.log();
        EXPECT_NE(std::find(log.begin(), log.end(), "contextmenu:btn"), log.end()) << log.dump();
        EXPECT_EQ(std::find(log.begin(), log.end(), "mousedown:btn"), log.end()) << log.dump();
        ASSERT_TRUE(d.mouse("mouseReleased", 40, 110, "right"));
        EXPECT_TRUE(d.logged("auxclick:btn"));
        f.page_js("window.cancelPointer = false");

        // Typing goes to the field the press focused, in the top page and in the frame.
        ASSERT_TRUE(d.click(50, 70));
        ASSERT_EQ(d.text("hi"), json::object());
        ASSERT_TRUE(d.key({{"key", "!"}, {"code", "Digit1"}, {"text", "!"}, {"windowsVirtualKeyCode", 49}}));
        EXPECT_EQ(f.page_js("document.getElementById('field').value"), "hi!");
        ASSERT_TRUE(d.click(300 + 40, 90));
        ASSERT_TRUE(d.text("framed"));
        EXPECT_EQ(f.page_js("document.getElementById('frame').contentDocument.getElementById('finput').value"),
                  "framed");
        // A keydown the page cancels sends no keypress and types nothing.
        ASSERT_TRUE(d.click(220, 70));
        d.log();
        ASSERT_TRUE(d.key({{"key", "a"}, {"code", "KeyA"}, {"text", "a"}, {"windowsVirtualKeyCode", 65}}));
        log = d.log();
        EXPECT_EQ(log, json::array({"keydown:cancel"})) << log.dump();
        EXPECT_EQ(f.page_js("document.getElementById('cancel').value"), "");
        // Enter in a form without a submit button asks for the form's submission.
        ASSERT_TRUE(d.click(50, 200));
        ASSERT_TRUE(d.key({{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}));
        EXPECT_TRUE(d.logged("submitted"));
        // Text while a button is focused is dropped, yet the input counts as sent.
        ASSERT_TRUE(d.click(40, 110));
        EXPECT_EQ(d.text("lost"), json::object());
        EXPECT_EQ(f.page_js("document.getElementById('field').value"), "hi!");
        // Tab from outside the focus list goes to the first focusable element; with Shift to the last.
        f.page_js("document.activeElement.blur()");
        ASSERT_TRUE(d.key({{"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}}));
        EXPECT_EQ(f.page_js("document.activeElement.id"), "field");
        f.page_js("document.activeElement.blur()");
        ASSERT_TRUE(d.key({{"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}, {"modifiers", 8}}));
        EXPECT_EQ(f.page_js("document.activeElement.id"), "frame");
        // The wheel scrolls the page when nothing under the point can scroll.
        ASSERT_TRUE(pane::pane_call(f.env(), "Input.dispatchMouseEvent",
                                    {{"type", "mouseWheel"}, {"x", 20}, {"y", 380}, {"deltaX", 0}, {"deltaY", 120}},
                                    pane::k_pane_call_seconds));
        EXPECT_EQ(f.page_js("scrollY"), 120);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneDrive, AForgingPageChangesNoOutcome) {
    DrivePage page;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_drive_page(f, page));
        Driver d(f);
        f.page_js("window.__brind_drive_at = 1; window.__brind_escape_at = 9e15;"
                  "document.elementFromPoint = () => document.body;"
                  "EventTarget.prototype.dispatchEvent = function () { window.log.push('forged'); return false; };"
                  "Document.prototype.execCommand = () => { window.log.push('forged'); return true; }; 1");
        d.log();
        EXPECT_EQ(d.click(40, 110), json::object());
        ASSERT_TRUE(d.click(50, 70));
        ASSERT_TRUE(d.text("ok"));
        json log = d.log();
        EXPECT_NE(std::find(log.begin(), log.end(), "click:btn"), log.end()) << log.dump();
        EXPECT_EQ(std::find(log.begin(), log.end(), "forged"), log.end()) << log.dump();
        EXPECT_EQ(f.page_js("document.getElementById('field').value"), "ok");
        EXPECT_FALSE(pane::pane_state().marks.paused.load());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneTakeover, OneEscapeStopsExactlyOneAgentInput) {
    DrivePage page;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_drive_page(f, page));
        pane::pane_state().marks.overlay_shown.store(true);
        Driver d(f);
        d.log();
        d.user_pressed_escape();
        d.user_pressed_escape();  // twice before the agent's next input
        auto stopped = d.click(40, 110);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), pane::k_takeover_text);
        EXPECT_EQ(pane::k_takeover_text.size(), 240u);
        EXPECT_TRUE(pane::pane_state().marks.paused.load());
        EXPECT_FALSE(pane::pane_state().marks.overlay_shown.load());
        EXPECT_TRUE(eventually([&] { return f.count_events("pane-browser-takeover") == 1; }));
        // The press was stopped; the release that followed it went through (the user holds the
        // pane, which only the driving gate refuses).
        json log = d.log();
        EXPECT_EQ(std::find(log.begin(), log.end(), "mousedown:btn"), log.end()) << log.dump();
        // Resumed: the next click is performed.
        ASSERT_EQ(f.command("pane_browser_paused", {{"paused", false}}), k_ok);
        EXPECT_EQ(d.click(40, 110), json::object());
        EXPECT_TRUE(d.logged("click:btn"));
        // While the user already holds the pane, an Escape stops nothing and reports nothing.
        ASSERT_EQ(f.command("pane_browser_paused", {{"paused", true}}), k_ok);
        d.user_pressed_escape();
        EXPECT_EQ(d.click(40, 110), json::object());
        EXPECT_TRUE(d.logged("click:btn"));
        // In design-pick mode neither.
        ASSERT_EQ(f.command("pane_browser_paused", {{"paused", false}}), k_ok);
        pane::pane_state().marks.design.store(true);
        d.user_pressed_escape();
        EXPECT_EQ(d.click(40, 110), json::object());
        EXPECT_TRUE(d.logged("click:btn"));
        EXPECT_FALSE(pane::pane_state().marks.paused.load());
        EXPECT_EQ(f.count_events("pane-browser-takeover"), 1);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
