// The agent's lookup and its pointer and key actions in a real pane page: what the lookup finds
// and the selector it gives back, the events a click, a double or right click, typing, a key and
// a scroll cause in the page, and the gate that keeps the agent out while the user holds it.
#include "pane/action_fixture.hpp"

#include "pane/actions/page_actions.hpp"
#include "pane/actions/page_target.hpp"

#include <fstream>

namespace brind::testing {
namespace {

const std::string k_lookup_page = std::string(R"HTML(<!doctype html><title>lookup</title>
<body style="margin:0">
<nav><a href="#pricing" data-k=navlink>Pricing</a></nav>
<div id=main data-k=main>main</div>
<div id="a.b" data-k=ab>dotted</div><div id=a class=b data-k=decoy>decoy</div>
<input id=1st name=first data-k=first>
<div><span id=2nd data-k=second>digit id, no name</span></div>
<input name='q"x\y' data-k=quote>
<div id=menu><ul><li>one</li><li>two</li><li data-k=l3>three</li><li>four</li><li>five</li></ul></div>
<input id=plain data-k=plain><input id=mail type=email data-k=mail>
<p data-k=sentence>Press Save to keep your work</p><button data-k=save>Save</button>
<a href="#r" data-k=link><span>Open the report</span></a>
<div style="display:none" data-k=hidden>Only in hiding</div>
<h2 style="margin-top:1500px" data-k=pricing>Pricing</h2>
<div style="height:1500px"></div>
)HTML") + k_event_log_script;

const std::string k_action_page = std::string(R"HTML(<!doctype html><title>actions</title>
<style>body { margin: 0; height: 3000px; } .at { position: absolute; margin: 0; border: 0; padding: 0; }</style>
<button id=btn class=at style="left:10px;top:10px;width:100px;height:40px">Press me</button>
<input id=field class=at style="left:10px;top:60px;width:200px;height:24px">
<input id=upload type=file class=at style="left:10px;top:100px;width:200px;height:24px">
<form id=form><input id=search name=q class=at style="left:10px;top:140px;width:200px;height:24px"></form>
<button id=toggle aria-expanded=false class=at style="left:250px;top:10px;width:100px;height:40px"
  onclick="this.setAttribute('aria-expanded', 'true'); this.textContent = 'Hide'; document.documentElement.dataset.theme = 'dark'">Show</button>
<script>document.getElementById('form').addEventListener('submit', (e) => { e.preventDefault(); window.log.push({ t: 'submitted' }); });</script>
)HTML") + k_event_log_script;

struct ActionPages {
    LocalHttpServer server;
    ActionPages() {
        serve_page(server, "/lookup", k_lookup_page);
        serve_page(server, "/actions", k_action_page);
        server.start();
    }
};

std::string key_of(PaneFixture& f, const std::string& selector) {
    json k = f.page_js("(() => { const e = document.querySelector(" + json(selector).dump() +
                       "); return e ? e.dataset.k || e.id : null; })()");
    return k.is_string() ? k.get<std::string>() : k.dump();
}

struct LookupCase {
    json args;
    const char* found;     // data-k of the element the selector finds again
    const char* selector;  // the exact selector, when it matters
    const char* tag;
};

void expect_found(PaneFixture& f, const LookupCase& c) {
    auto answer = pane::find_page_element(f.env(), c.args, true);
    ASSERT_TRUE(answer) << c.args.dump() << ": " << answer.error().message();
    auto target = pane::parse_page_target(*answer);
    ASSERT_TRUE(target) << c.args.dump() << ": " << target.error().message();
    if (c.selector) {
        EXPECT_EQ(target->selector, c.selector) << c.args.dump();
    }
    EXPECT_EQ(key_of(f, target->selector), c.found) << c.args.dump() << " gave " << target->selector;
    EXPECT_EQ(target->tag, c.tag) << c.args.dump();
}

TEST(PaneLookup, GivesSelectorsThatFindTheElementAgain) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/lookup")));
        const LookupCase cases[] = {
            {{{"selector", "#main"}}, "main", "#main", "div"},
            {{{"name", "a.b"}}, "ab", "#a\\.b", "div"},
            {{{"selector", "[data-k=first]"}}, "first", "input[name=\"first\"]", "input"},
            {{{"selector", "[data-k=second]"}}, "second", nullptr, "span"},
            {{{"name", "q\"x\\y"}}, "quote", "input[name=\"q\\\"x\\\\y\"]", "input"},
            {{{"selector", "[data-k=l3]"}}, "l3", "#menu > ul > li:nth-of-type(3)", "li"},
            {{{"selector", "#plain"}}, "plain", "#plain", "input"},
            {{{"selector", "#mail"}}, "mail", "#mail", "input[email]"},
        };
        for (const auto& c : cases) expect_found(f, c);
        auto bad = pane::parse_page_target(*pane::find_page_element(f.env(), {{"selector", "[["}}, true));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "\"[[\" is not a valid CSS selector");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneLookup, FindsWordsAndPoints) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/lookup")));
        const LookupCase cases[] = {
            {{{"text", " save "}}, "save", nullptr, "button"},
            {{{"text", "open the REPORT"}}, "link", nullptr, "a"},
            {{{"text", "Pricing"}}, "navlink", nullptr, "a"},
            {{{"text", "Pricing"}, {"forScroll", true}}, "pricing", nullptr, "h2"},
            {{{"text", "only in hiding"}}, "hidden", nullptr, "div"},
        };
        for (const auto& c : cases) expect_found(f, c);

        // A point over nothing answers the point itself; digits in a string are no point.
        auto nowhere = pane::parse_page_target(*pane::find_page_element(f.env(), {{"x", -50}, {"y", -50}}, true));
        ASSERT_TRUE(nowhere);
        EXPECT_EQ(nowhere->tag, "point");
        EXPECT_EQ(nowhere->selector, "");
        EXPECT_EQ(nowhere->x, -50);
        for (const json& args : {json{{"x", "40"}, {"y", 20}}, json{{"selector", "#none"}}, json{{"text", "zebra"}}}) {
            auto none = pane::parse_page_target(*pane::find_page_element(f.env(), args, true));
            ASSERT_FALSE(none) << args.dump();
            EXPECT_EQ(none.error().message(), pane::k_nothing_matched_text) << args.dump();
        }
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, DoubleAndRightClicksSendTheirEventsInOrder) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/actions")));
        const std::vector<std::string> mouse = {"mousemove", "mousedown", "mouseup", "dblclick", "contextmenu"};

        auto twice = act(f, "click", {{"selector", "#btn"}, {"clicks", 2}});
        ASSERT_TRUE(twice) << twice.error().message();
        EXPECT_EQ(*twice, (json{{"clicked", "button \"Press me\""}, {"selector", "#btn"},
                                {"at", {{"x", 60}, {"y", 30}}}, {"clicks", 2}}));
        EXPECT_EQ(log_types(take_log(f, mouse)),
                  (json{"mousemove:0", "mousedown:1", "mouseup:1", "mousedown:2", "mouseup:2", "dblclick:2"}));

        auto right = act(f, "click", {{"selector", "#btn"}, {"button", "RIGHT"}});
        ASSERT_TRUE(right) << right.error().message();
        EXPECT_EQ(right->value("button", ""), "right");
        json log = take_log(f, {"mousedown", "contextmenu"});
        ASSERT_EQ(log.size(), 2u) << log.dump();
        EXPECT_EQ(log[0]["b"], 2);
        EXPECT_EQ(log[0]["bs"], 2);
        EXPECT_EQ(log[1]["t"], "contextmenu");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, AClickReportsWhatChangedAndABadButtonSendsNothing) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/actions")));
        auto toggled = act(f, "click", {{"text", "Show"}});
        ASSERT_TRUE(toggled) << toggled.error().message();
        EXPECT_EQ(toggled->value("labelAfter", ""), "Hide");
        EXPECT_EQ(toggled->value("expanded", json()), true);
        EXPECT_EQ(toggled->value("theme", ""), "dark");
        take_log(f);

        auto bad = act(f, "click", {{"selector", "#btn"}, {"button", "back"}});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "browser_click takes button left, right or middle, not back");
        EXPECT_EQ(take_log(f), json::array());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, TypingGoesWhereItIsAimed) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/actions")));
        const std::string seventy(70, 'w');
        auto typed = act(f, "type", {{"selector", "#field"}, {"text", seventy}});
        ASSERT_TRUE(typed) << typed.error().message();
        EXPECT_EQ(*typed, (json{{"typed", std::string(60, 'w') + "..."}, {"into", "input"}}));
        EXPECT_EQ(f.page_js("document.getElementById('field').value"), seventy);

        auto more = act(f, "type", {{"text", "   "}});
        ASSERT_TRUE(more) << more.error().message();
        EXPECT_EQ(*more, (json{{"typed", "   "}, {"into", "the focused element"}}));
        EXPECT_EQ(f.page_js("document.getElementById('field').value"), seventy + "   ");

        take_log(f);
        auto file = act(f, "type", {{"selector", "#upload"}, {"text", "abc"}});
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().message(),
                  "input[file] is a file input, which takes no typing; give it the files with browser_upload instead");
        EXPECT_EQ(take_log(f, {"mousedown", "keydown", "input"}), json::array());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, SubmitAndKeys) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/actions")));
        auto maybe = act(f, "type", {{"selector", "#search"}, {"text", "a"}, {"submit", "maybe"}});
        ASSERT_TRUE(maybe) << maybe.error().message();
        EXPECT_EQ(take_log(f, {"submitted"}), json::array());
        auto yes = act(f, "type", {{"selector", "#search"}, {"text", "b"}, {"submit", "yes"}});
        ASSERT_TRUE(yes) << yes.error().message();
        EXPECT_EQ(take_log(f, {"submitted"}).size(), 1u);
        EXPECT_EQ(f.page_js("document.getElementById('search').value"), "ab");

        auto pressed = act(f, "press", {{"key", " shift+Tab "}});
        ASSERT_TRUE(pressed) << pressed.error().message();
        EXPECT_EQ(*pressed, (json{{"pressed", "shift+Tab"}}));
        json keys = take_log(f, {"keydown"});
        ASSERT_EQ(keys.size(), 2u) << keys.dump();
        EXPECT_EQ(keys[0]["key"], "Shift");
        EXPECT_EQ(keys[1]["key"], "Tab");

        for (const json& args : {json{{"text", ""}}, json{{"selector", "#field"}}}) {
            auto empty = act(f, "type", args);
            ASSERT_FALSE(empty);
            EXPECT_EQ(empty.error().message(), pane::k_type_needs_text);
        }
        auto no_key = act(f, "press", {{"key", "  "}});
        ASSERT_FALSE(no_key);
        EXPECT_EQ(no_key.error().message(), pane::k_press_needs_key);
        EXPECT_EQ(take_log(f, {"mousedown", "keydown", "input"}), json::array());
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, ScrollByWheelAndToTargets) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/lookup")));
        ASSERT_TRUE(f.page_says("scrollTo(0, 1000), Math.round(scrollY)", 1000));
        auto up = act(f, "scroll", {{"dy", -300}});
        ASSERT_TRUE(up) << up.error().message();
        EXPECT_EQ(*up, (json{{"scrolled", -300}, {"y", 700}}));
        json wheel = take_log(f, {"wheel"});
        ASSERT_EQ(wheel.size(), 1u);
        // The middle of the view when no point is given.
        EXPECT_EQ(wheel[0]["x"], f.page_js("innerWidth / 2"));
        EXPECT_EQ(wheel[0]["y"], f.page_js("innerHeight / 2"));

        ASSERT_TRUE(f.page_says("scrollTo(0, 0), Math.round(scrollY)", 0));
        auto heading = act(f, "scroll", {{"text", "pricing"}});
        ASSERT_TRUE(heading) << heading.error().message();
        EXPECT_EQ(heading->value("scrolledTo", ""), "h2 \"Pricing\"");
        EXPECT_GT(heading->value("scrolled", 0), 1000);
        EXPECT_EQ(take_log(f, {"wheel"}), json::array());  // brought into view, not wheeled

        auto invalid = act(f, "scroll", {{"selector", "[["}});
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().message(), "\"[[\" is not a valid CSS selector");
        auto missing_text = act(f, "scroll", {{"text", "zebra"}});
        ASSERT_FALSE(missing_text);
        EXPECT_EQ(missing_text.error().message(),
                  "nothing on the page shows \"zebra\"; call browser_read to see what it holds");
        auto missing = act(f, "scroll", {{"selector", "#none"}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "nothing on the page matches #none; call browser_read to see what it holds");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneActions, TheGateRefusesWhileTheUserHoldsThePane) {
    ActionPages pages;
    PaneFixture f;
    f.run([&] {
        auto closed = act(f, "click", {{"selector", "#btn"}});
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), pane::k_no_remote_page_text);
        ASSERT_TRUE(open_logged_page(f, pages.server.url("/actions")));

        const std::string some_file = (f.data_dir / "some.txt").string();
        std::ofstream(some_file) << "x";
        pane::pane_state().marks.paused = true;
        for (const char* action : {"click", "hover", "scroll", "press", "drag", "upload", "unknown"}) {
            auto refused = act(f, action, {{"selector", "#btn"}, {"key", "a"}, {"toX", 1}, {"toY", 1},
                                           {"files", {some_file}}});
            ASSERT_FALSE(refused) << action;
            EXPECT_EQ(refused.error().message(), pane::k_user_holds_pane_text) << action;
        }
        EXPECT_EQ(f.count_events("pane-browser-driving"), 0);
        auto current = act(f, "current");
        ASSERT_TRUE(current) << current.error().message();
        EXPECT_EQ(*current, (json{{"url", pages.server.url("/actions")}, {"path", ""}, {"title", "actions"}}));
        auto read = act(f, "read");
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->value("title", ""), "actions");
        EXPECT_EQ(take_log(f, {"mousemove", "mousedown", "keydown", "wheel"}), json::array());

        pane::pane_state().marks.paused = false;
        auto hovered = act(f, "hover", {{"selector", "#btn"}});
        ASSERT_TRUE(hovered) << hovered.error().message();
        EXPECT_EQ(*hovered, (json{{"hovered", "button \"Press me\""}, {"selector", "#btn"},
                                  {"at", {{"x", 60}, {"y", 30}}}}));
        EXPECT_EQ(log_types(take_log(f, {"mousemove", "mousedown"})), json{"mousemove:0"});
        ASSERT_TRUE(eventually([&] { return f.count_events("pane-browser-driving") == 1; }));
        for (const auto& e : f.events()) {
            if (e[0] == "pane-browser-driving") {
                EXPECT_EQ(e[1], (json{{"on", true}, {"session", "s1"}}));
            }
        }
        // Interception is not on this system: tried once, then never again.
        EXPECT_TRUE(pane::pane_state().marks.file_chooser_unavailable.load());
        EXPECT_FALSE(pane::pane_state().marks.file_chooser_armed.load());

        auto unknown = act(f, "wiggle");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().message(), "the browser pane cannot \"wiggle\"");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
