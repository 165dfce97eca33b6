// Design mode in the real pane: the picker armed once per document, picks handed over once,
// Shift+click collections, names, selectors and the source place a development build's fiber
// tells, the picture of a picked area with its margin, and the mode's end.
#include "pane/pane_fixture.hpp"

#include "pane/commands/design_mode.hpp"

namespace brind::testing {
namespace {

// A page with a development build's fiber on the search box, and helpers that send the page the
// clicks and moves a user's pointer would.
const char* k_design_page = R"HTML(<!doctype html><title>design</title>
<body style="margin:0;height:1500px">
<button id="2go" style="position:absolute;left:10px;top:10px;width:120px;height:30px">  Order
   now  </button>
<nav id="nav" style="position:absolute;left:10px;top:60px;width:200px;height:30px">Home About Contact</nav>
<a id="long" href="#x" style="position:absolute;left:10px;top:110px">abcdefghij abcdefghij abc defghij abcdef</a>
<div id="search" style="position:absolute;left:10px;top:150px;width:200px;height:30px">Find</div>
<div id="plain" style="position:absolute;left:10px;top:200px;width:200px;height:30px">Plain</div>
<ul style="position:absolute;left:300px;top:10px;margin:0"><li id="i1">one</li><li id="i2">two</li><li id="i3">three</li></ul>
<script>
  document.getElementById('search')['__reactFiber$k3y'] = { type: 'div', _debugOwner: { type: function SearchBar() {},
    _debugSource: { fileName: '/@fs/home/u/proj/src/components/SearchBar.tsx?v=1', lineNumber: 42 } } };
  window.pressed = 0;
  document.getElementById('2go').addEventListener('click', function () { window.pressed++; });
  function send(kind, id, shift) {
    var el = document.getElementById(id), r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, composed: true, shiftKey: !!shift,
                                            clientX: r.left + 2, clientY: r.top + 2 }));
  }
  window.hit = function (id, shift) { send('click', id, shift); };
  window.hover = function (id) { send('mousemove', id, false); };
</script>)HTML";

std::vector<std::string> selectors_of(const json& picked) {
    std::vector<std::string> out;
    if (picked.is_array())
        for (const auto& p : picked) out.push_back(p.value("selector", "?"));
    return out;
}

TEST(DesignMode, TheClipOfAPickedAreaHasATenPixelMarginKeptOnThePage) {
    EXPECT_EQ(pane::design_shot_clip(4, 0, 100, 0),
              (json{{"x", 0.0}, {"y", 0.0}, {"width", 120.0}, {"height", 20.0}, {"scale", 1}}));
    EXPECT_EQ(pane::design_shot_clip(50, 30, -40, -30),
              (json{{"x", 40.0}, {"y", 20.0}, {"width", 1.0}, {"height", 1.0}, {"scale", 1}}));
}

TEST(DesignMode, PicksAreHandedOverOnceWithTheirNamesAndSources) {
    LocalHttpServer server;
    serve_page(server, "/", k_design_page);
    server.start();
    PaneFixture f;
    f.run([&] {
        // A closed pane: the mark is kept, nothing else happens.
        EXPECT_EQ(f.command("pane_design_set", {{"on", true}}), k_ok);
        EXPECT_TRUE(pane::pane_state().marks.design.load());
        EXPECT_EQ(f.command("pane_design_poll"), k_ok);
        EXPECT_EQ(f.command("pane_design_shot", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}),
                  (json{{"ok", false}, {"error", std::string(pane::k_pane_not_showing_text)}}));

        ASSERT_EQ(f.open(server.url("/")), k_ok);
        ASSERT_TRUE(f.page_says("typeof window.hit", "function"));
        // Off on a page that never had the mode leaves it untouched.
        const json children = f.page_js("document.body.childElementCount");
        EXPECT_EQ(f.command("pane_design_set", {{"on", false}}), k_ok);
        EXPECT_EQ(f.page_js("[typeof window.__brind_design, document.body.childElementCount]"),
                  json::array({"undefined", children}));

        // A poll on a page without the mode arms it and reports nothing yet.
        json first = f.command("pane_design_poll");
        EXPECT_EQ(first["value"], (json{{"hover", nullptr}, {"picked", nullptr}, {"at", nullptr}})) << first.dump();
        EXPECT_EQ(f.page_js("!!window.__brind_design.armed"), true);
        // On twice: one set of listeners.
        f.page_js("window.adds = 0; var add = document.addEventListener;"
                  "document.addEventListener = function () { window.adds++; return add.apply(this, arguments); }; 0");
        EXPECT_EQ(f.command("pane_design_set", {{"on", true}}), k_ok);
        EXPECT_EQ(f.command("pane_design_set", {{"on", true}}), k_ok);
        EXPECT_EQ(f.page_js("window.adds"), 0);

        // One click, two polls: the pick once, then nothing. The page never saw the press.
        f.page_js("hit('search'); 0");
        json picked = f.command("pane_design_poll")["value"];
        ASSERT_EQ(picked["picked"].size(), 1u) << picked.dump();
        const json& snap = picked["picked"][0];
        EXPECT_EQ(snap["source"], "src/components/SearchBar.tsx:42");
        EXPECT_EQ(snap["name"], "Search bar");
        EXPECT_EQ(snap["selector"], "#search");
        EXPECT_EQ(snap["tag"], "div");
        EXPECT_EQ(snap["label"], "Find");
        EXPECT_EQ(snap["html"], "<div id=\"search\" style=\"position:absolute;left:10px;top:150px;width:200px;height:30px\">Find</div>");
        EXPECT_EQ((json::array({snap["x"], snap["y"], snap["width"], snap["height"], snap["pageX"], snap["pageY"]})),
                  json::array({10, 150, 200, 30, 10, 150}));
        EXPECT_EQ(picked["at"]["x"], 12);
        EXPECT_EQ(picked["at"]["y"], 152);
        EXPECT_GT(picked["at"]["vw"].get<int>(), 100);
        json again = f.command("pane_design_poll")["value"];
        EXPECT_EQ(again["picked"], nullptr);
        EXPECT_EQ(again["at"], nullptr);
        f.page_js("hit('2go'); 0");
        EXPECT_EQ(f.page_js("window.pressed"), 0);
        const json button = f.command("pane_design_poll")["value"]["picked"][0];
        EXPECT_EQ(button["name"], "\u201cOrder now\u201d button");
        // An id that starts with a digit is no selector of its own.
        EXPECT_EQ(button["selector"], "body > button");
        EXPECT_EQ(button["source"], "");  // no framework on this node

        // Names of what the pointer is over.
        const std::pair<const char*, const char*> names[] = {
            {"nav", "Navigation bar"},
            {"long", "\u201c" "abcdefghij abcdefghij abc\u2026\u201d link"},
            {"i2", "\u201ctwo\u201d list item"},
        };
        for (const auto& [id, name] : names) {
            f.page_js(std::string("hover('") + id + "'); 0");
            EXPECT_EQ(f.command("pane_design_poll")["value"]["hover"]["name"], name) << id;
        }

        // Shift+click three, then a plain click on the second: all three in collection order.
        f.page_js("hit('i1', true); hit('i2', true); hit('i3', true); 0");
        EXPECT_EQ(f.page_js("window.__brind_design.layer.childElementCount"), 3);
        EXPECT_EQ(f.page_js("window.__brind_design.status.textContent"),
                  "\u25cf Design mode \u00b7 3 selected \u00b7 Shift+click to add or remove \u00b7 click a selected one "
                  "to describe the change");
        EXPECT_EQ(f.command("pane_design_poll")["value"]["picked"], nullptr);
        f.page_js("hit('i2'); 0");
        EXPECT_EQ(selectors_of(f.command("pane_design_poll")["value"]["picked"]),
                  (std::vector<std::string>{"#i1", "#i2", "#i3"}));
        // One collected element leaves the document before the click: two remain.
        f.page_js("hit('i1', true); hit('i2', true); hit('i3', true); document.getElementById('i3').remove(); hit('i2'); 0");
        EXPECT_EQ(selectors_of(f.command("pane_design_poll")["value"]["picked"]), (std::vector<std::string>{"#i1", "#i2"}));
        // Shift+click on a collected one takes it out; a plain click elsewhere picks that alone.
        f.page_js("hit('i1', true); hit('nav', true); hit('nav', true); hit('plain'); 0");
        EXPECT_EQ(selectors_of(f.command("pane_design_poll")["value"]["picked"]), (std::vector<std::string>{"#plain"}));
        EXPECT_EQ(f.page_js("[window.__brind_design.sel.length, window.__brind_design.status.textContent]"),
                  json::array({0, "\u25cf Design mode \u00b7 hover to see \u00b7 click to pick \u00b7 Shift+click for more"}));

        // The picture of a picked area: the margin around it, the overlay back afterwards.
        json shot = f.command("pane_design_shot", {{"x", 10}, {"y", 10}, {"width", 120}, {"height", 30}});
        ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 200);
        auto picture = pane::decode_captured_image(shot["value"]["png"].get<std::string>());
        ASSERT_TRUE(picture) << picture.error().message();
        const double ratio = f.page_js("devicePixelRatio").get<double>();
        EXPECT_EQ(picture->width, static_cast<std::uint32_t>(std::lround(140 * ratio)));
        EXPECT_EQ(picture->height, static_cast<std::uint32_t>(std::lround(50 * ratio)));
        EXPECT_EQ(f.page_js("window.__brind_design.status.style.display"), "block");

        // A new document gets the picker back at the next poll.
        f.page_js("location.reload(); 0");
        ASSERT_TRUE(f.page_says("typeof window.hit === 'function' && typeof window.__brind_design", "undefined"));
        f.command("pane_design_poll");
        EXPECT_EQ(f.page_js("!!(window.__brind_design && window.__brind_design.root.isConnected)"), true);

        // Hidden: no polls, no pictures.
        EXPECT_EQ(f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        EXPECT_EQ(f.command("pane_design_poll"), k_ok);
        EXPECT_EQ(f.command("pane_design_shot", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}})["error"],
                  std::string(pane::k_pane_not_showing_text));
        EXPECT_EQ(f.command("pane_browser_visible", {{"visible", true}}), k_ok);

        // Off: the overlay and the state go; closing the pane clears the mark too.
        EXPECT_EQ(f.command("pane_design_set", {{"on", false}}), k_ok);
        EXPECT_FALSE(pane::pane_state().marks.design.load());
        EXPECT_EQ(f.page_js("[typeof window.__brind_design, document.body.childElementCount]"),
                  json::array({"undefined", children}));
        f.page_js("hit('2go'); 0");
        EXPECT_EQ(f.page_js("window.pressed"), 1);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
