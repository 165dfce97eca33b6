// The window when it is small or shares its width with the browser pane: at 720x480 the
// toolbar is one row whose other buttons fold into "More", Mode and Approval sit on the Send
// row and the Code conversation keeps at least 40 % of the height; with the pane open the chat
// column keeps its minimum width however the split is moved. The new controls pass axe-core in
// the light and the dark theme.
#include "app/page_axe.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp); the reset puts the window's size back.
class PageSmallWindow : public SharedPageTest {
protected:
    void resize(int width, int height) {
        ASSERT_TRUE(wd().set_window_size(width, height));
        ASSERT_TRUE(wait_js(wd(), "innerWidth === arguments[0] && innerHeight === arguments[1]", {width, height}))
            << js(wd(), "return [innerWidth, innerHeight];").dump();
    }
    // After the next two frames, so that the layout has settled.
    json measure(const std::string& body) {
        return wd().execute_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => { " + body + " }));");
    }
};

namespace {

const std::string k_code = "document.getElementById('view-code')";

}  // namespace

TEST_F(PageSmallWindow, At720x480TheCodeLogKeepsItsShareOfTheHeight) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "small_720x480"};
    TempDir dir("brind-page-small");
    ASSERT_EQ(open_code_project(wd, dir.path()), dir.path().string());
    ASSERT_NO_FATAL_FAILURE(resize(720, 480));
    const json m = measure(R"JS(
        const view = document.getElementById('view-code');
        const rect = (s) => { const e = view.querySelector(s); const r = e.getBoundingClientRect(); return [r.top, r.bottom, r.height]; };
        const send = view.querySelector('.send').getBoundingClientRect();
        const onSendRow = (s) => { const r = view.querySelector(s).getBoundingClientRect(); return r.bottom > send.top && r.top < send.bottom; };
        done({ log: rect('.log')[2], window: innerHeight, toolbar: rect('.toolbar')[2],
               button: view.querySelector('.toolbar button').getBoundingClientRect().height,
               more: getComputedStyle(view.querySelector('.toolbar-more-toggle')).display,
               folded: getComputedStyle(view.querySelector('.toolbar-more')).display,
               mode: onSendRow('.composer-mode'), approval: onSendRow('.composer-approval'),
               wide: document.documentElement.scrollWidth <= innerWidth });
    )JS");
    ASSERT_TRUE(m.is_object()) << m.dump();
    EXPECT_GE(m["log"].get<double>(), 0.4 * m["window"].get<double>()) << m.dump();
    // One row: the toolbar is not much taller than one of its buttons.
    EXPECT_LT(m["toolbar"].get<double>(), 2 * m["button"].get<double>()) << m.dump();
    EXPECT_NE(m["more"], "none") << m.dump();
    EXPECT_EQ(m["folded"], "none") << m.dump();
    EXPECT_EQ(m["mode"], true) << m.dump();
    EXPECT_EQ(m["approval"], true) << m.dump();
    EXPECT_EQ(m["wide"], true) << m.dump();

    // "More" shows the folded buttons inside the window, and one of them works from there.
    js(wd, k_code + ".querySelector('[data-action=toolbar-more]').click();");
    const json open = measure(R"JS(
        const more = document.querySelector('#view-code .toolbar-more');
        const r = more.getBoundingClientRect();
        done({ shown: getComputedStyle(more).display !== 'none', inside: r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
               expanded: document.querySelector('#view-code [data-action=toolbar-more]').getAttribute('aria-expanded'),
               buttons: [...more.querySelectorAll('button')].filter((b) => !b.hidden).map((b) => b.textContent) });
    )JS");
    EXPECT_EQ(open["shown"], true) << open.dump();
    EXPECT_EQ(open["inside"], true) << open.dump();
    EXPECT_EQ(open["expanded"], "true") << open.dump();
    EXPECT_NE(std::find(open["buttons"].begin(), open["buttons"].end(), json("New chat")), open["buttons"].end()) << open.dump();
    EXPECT_NE(std::find(open["buttons"].begin(), open["buttons"].end(), json("Browser")), open["buttons"].end()) << open.dump();
    expect_accessible(wd, "#view-code");
    js(wd, k_code + ".querySelector('.toolbar-more [data-action=new-chat]').click();");
    EXPECT_TRUE(wait_js(wd, k_code + ".querySelector('[data-action=toolbar-more]').getAttribute('aria-expanded') === 'false'"));
}

TEST_F(PageSmallWindow, WithThePaneOpenTheChatKeepsItsMinimumWidth) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "small_pane_split"};
    ASSERT_NO_FATAL_FAILURE(resize(1400, 800));
    js(wd, "document.getElementById('tab-code').click();");
    js(wd, k_code + ".querySelector('[data-action=browser-panel]').click();");
    const std::string split = k_code + ".querySelector('.pane-split')";
    ASSERT_TRUE(wait_js(wd, "!" + split + ".hidden"));
    const std::string widths = R"JS(
        const view = document.getElementById('view-code');
        const w = (s) => view.querySelector(s).getBoundingClientRect().width;
        done({ chat: w('.side-main'), pane: w('.browser-panel'), now: Number(view.querySelector('.pane-split').getAttribute('aria-valuenow')),
               wide: document.documentElement.scrollWidth <= innerWidth,
               past: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5)
                   .slice(0, 4).map((e) => e.tagName + '.' + e.className) });
    )JS";
    const json first = measure(widths);
    EXPECT_GE(first["chat"].get<double>(), 360) << first.dump();
    EXPECT_EQ(first["wide"], true) << first.dump();

    // The split moved as far as it goes towards the chat: the chat keeps its minimum.
    js(wd, split + ".focus();");
    ASSERT_TRUE(wd.key_actions(key_press("\xEE\x80\x91")));  // Home
    const json widest = measure(widths);
    EXPECT_GE(widest["chat"].get<double>(), 359.5) << widest.dump();
    EXPECT_LE(widest["chat"].get<double>(), 380) << widest.dump();
    EXPECT_GT(widest["pane"].get<double>(), first["pane"].get<double>()) << widest.dump();
    EXPECT_NEAR(widest["now"].get<double>(), widest["pane"].get<double>(), 1) << widest.dump();
    EXPECT_EQ(widest["wide"], true) << widest.dump();

    // Dragged back with the pointer, the pane gets narrower and the width is kept.
    const json dragged = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const handle = document.querySelector('#view-code .pane-split');
        const r = handle.getBoundingClientRect();
        const at = (type, x) => handle.dispatchEvent(new PointerEvent(type, { pointerId: 1, clientX: x, clientY: r.top + 10, bubbles: true }));
        at('pointerdown', r.left + 3);
        at('pointermove', r.left + 203);
        at('pointerup', r.left + 203);
        const pane = document.querySelector('#view-code .browser-panel');
        const wanted = pane.getBoundingClientRect().right - (r.left + 203);
        requestAnimationFrame(() => done({ pane: pane.getBoundingClientRect().width, wanted, kept: Number(localStorage.getItem('brind.paneWidth')) }));
    )JS");
    EXPECT_LT(dragged["pane"].get<double>(), widest["pane"].get<double>() - 150) << dragged.dump();
    EXPECT_NEAR(dragged["pane"].get<double>(), dragged["wanted"].get<double>(), 1) << dragged.dump();
    EXPECT_NEAR(dragged["kept"].get<double>(), dragged["pane"].get<double>(), 1) << dragged.dump();
    js(wd, "localStorage.removeItem('brind.paneWidth');");
    expect_accessible(wd, "#view-code");
}

// The controls this window gained, in both themes: the engine's question cards of each kind,
// the picture editor over a picture, the folded toolbar's menu and the split.
TEST_F(PageSmallWindow, TheNewControlsPassAxeInBothThemes) {
    BRIND_REQUIRE_AXE();
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "small_axe"};
    TempDir dir("brind-page-small");
    const auto picture = dir.path() / "pic.png";
    {
        // A 2 x 1 PNG.
        gsize len = 0;
        guchar* bytes = g_base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==", &len);
        write_file(picture, std::string(reinterpret_cast<const char*>(bytes), len));
        g_free(bytes);
    }
    // The editor opens pictures the open project holds.
    ASSERT_EQ(open_code_project(wd, dir.path()), dir.path().string());
    const std::vector<std::string> impacts = {"minor", "moderate", "serious", "critical"};
    for (const std::string theme : {"light", "dark"}) {
        const json applied = wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            import('./settings/settings_look.js').then((m) => { m.applyTheme(arguments[0]); done(document.documentElement.dataset.theme); },
                                             (e) => done(String(e)));
        )JS", {theme});
        ASSERT_EQ(applied, theme);
        js(wd, "document.getElementById('tab-chat').click();");
        for (const std::string method : {"select", "confirm", "editor", "input"}) {
            js(wd, "window.__brind.__emit('pi-ui-request', arguments[0]);",
               {json{{"id", "dlg-" + theme + "-" + method}, {"method", method}, {"title", "Pick one"}, {"message", "Which?"},
                     {"options", {"red", "blue"}}, {"placeholder", "type here"}, {"prefill", "text"}, {"timeoutMs", nullptr}}});
        }
        ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .engine-dialog').length === arguments[0]",
                            {theme == "light" ? 4 : 8}));
        EXPECT_EQ(axe_findings(wd, "#view-chat", impacts), std::vector<std::string>{}) << theme;

        const json opened = wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            import('./chat/picture_editor.js').then((m) => m.openPictureEditor(arguments[0])).then(() => {
                const d = document.querySelector('.picture-editor-overlay');
                done({ shown: !d.hidden, status: d.querySelector('.editor-status').textContent, focus: document.activeElement.dataset.action });
            }, (e) => done(String(e)));
        )JS", {picture.string()});
        ASSERT_TRUE(opened.is_object()) << opened.dump();
        EXPECT_EQ(opened["shown"], true) << opened.dump();
        EXPECT_EQ(opened["focus"], "picture-close") << opened.dump();
        EXPECT_EQ(opened["status"], "2 × 1. Select an object, then erase or change it.") << opened.dump();
        EXPECT_EQ(axe_findings(wd, ".picture-editor-overlay", impacts), std::vector<std::string>{}) << theme;
        ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
        ASSERT_TRUE(wait_js(wd, "document.querySelector('.picture-editor-overlay').hidden"));

        ASSERT_NO_FATAL_FAILURE(resize(720, 480));
        js(wd, "document.getElementById('tab-code').click();");
        js(wd, k_code + ".querySelector('[data-action=toolbar-more]').click();");
        js(wd, k_code + ".querySelector('[data-action=browser-panel]').click();");
        ASSERT_TRUE(wait_js(wd, "!" + k_code + ".querySelector('.pane-split').hidden"));
        EXPECT_EQ(axe_findings(wd, "#view-code", impacts), std::vector<std::string>{}) << theme;
        js(wd, k_code + ".querySelector('.browser-panel [aria-label=\"Close the browser\"]').click();");
        ASSERT_NO_FATAL_FAILURE(resize(1000, 640));
    }
}

// An engine's question card answers once, with the answer its kind gives, and Escape cancels.
TEST_F(PageSmallWindow, EngineQuestionCardsAnswerOnceAndEscapeCancels) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    // What the page sends for each card, seen where the page's commands leave it.
    stand_in_for(wd, json{"pi_ui_response"});
    const auto ask = [&](const std::string& id, const std::string& method) {
        js(wd, "window.__brind.__emit('pi-ui-request', arguments[0]);",
           {json{{"id", id}, {"method", method}, {"title", nullptr}, {"message", "Go on?"}, {"options", {"left", "right"}},
                 {"placeholder", nullptr}, {"prefill", "draft"}, {"timeoutMs", nullptr}}});
        const std::string card = "document.querySelector('[data-dialog-id=\"" + id + "\"]')";
        EXPECT_TRUE(wait_js(wd, card));
        return card;
    };
    const std::string pick = ask("d-select", "select");
    EXPECT_EQ(js(wd, "return " + pick + ".querySelector('.ask-heading').textContent;"), "A question from the running task");
    EXPECT_EQ(js(wd, "return " + pick + ".querySelector('.question-text');"), nullptr);
    js(wd, "const b = [..." + pick + ".querySelectorAll('button')].find((b) => b.textContent === 'right'); b.click(); b.click();");
    const std::string yes = ask("d-confirm", "confirm");
    js(wd, "[..." + yes + ".querySelectorAll('button')].find((b) => b.textContent === 'No').click();");
    const std::string editor = ask("d-editor", "editor");
    js(wd, "const c = " + editor + "; c.querySelector('textarea').value = 'edited'; [...c.querySelectorAll('button')].find((b) => b.textContent === 'Save').click();");
    const std::string line = ask("d-input", "input");
    js(wd, line + ".querySelector('input').focus();");
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "window.__calls.length === 4")) << js(wd, "return window.__calls;").dump();
    EXPECT_EQ(js(wd, "return window.__calls.map((c) => c.args);"), json::parse(R"([
        {"id": "d-select", "answer": {"value": "right"}},
        {"id": "d-confirm", "answer": {"confirmed": false}},
        {"id": "d-editor", "answer": {"value": "edited"}},
        {"id": "d-input", "answer": {"cancelled": true}}])"));
}

// Notices and the Chrome card float above the composer of the side on screen, never over its
// buttons, also once the composer grows; a notice that only informs fades by itself, an error
// stays until dismissed.
TEST_F(PageSmallWindow, NoticesAndTheChromeCardStayAboveTheComposer) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "small_notices"};
    ASSERT_NO_FATAL_FAILURE(resize(800, 600));
    const json shown = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./shared/dom.js').then((m) => {
            m.notify('Stop the running turn first, or wait for it to end.', 'info');
            for (let i = 0; i < 4; i++) m.notify(`Something went wrong ${i}`);
            done(document.querySelectorAll('#notices .notice-toast').length);
        }, (e) => done(String(e)));
    )JS");
    ASSERT_EQ(shown, 5);
    // Where the floating things are against the composer, and whether a click on the
    // composer's buttons reaches them.
    const auto clear_of = [&](const std::string& side, const std::string& floating) {
        return measure(R"JS(
            const [side, floating] = [)JS" + json(side).dump() + ", " + json(floating).dump() + R"JS(];
            const composer = document.querySelector(`#view-${side} form.composer`).getBoundingClientRect();
            const boxes = [...document.querySelectorAll(floating)].map((e) => e.getBoundingClientRect());
            const hit = (s) => { const b = document.querySelector(`#view-${side} ${s}`); if (!b) return true;
                                  const r = b.getBoundingClientRect(); if (!r.width) return true;
                                  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                                  return !!at && b.contains(at); };
            done({ count: boxes.length, above: boxes.every((r) => r.bottom <= composer.top + 0.5 && r.top >= 0),
                   send: hit('.send'), attach: hit('[data-action=attach-files]') });
        )JS");
    };
    json m = clear_of("chat", "#notices .notice-toast");
    EXPECT_EQ(m, json({{"count", 5}, {"above", true}, {"send", true}, {"attach", true}})) << m.dump();

    // A composer that grows pushes them up.
    js(wd, "const i = document.querySelector('#view-chat .composer-input'); i.value = 'a\\nb\\nc\\nd\\ne\\nf'; i.dispatchEvent(new Event('input', { bubbles: true }));");
    m = clear_of("chat", "#notices .notice-toast");
    EXPECT_EQ(m["above"], true) << m.dump();
    js(wd, "const i = document.querySelector('#view-chat .composer-input'); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));");

    // The information goes by itself; the errors wait for the user.
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#notices .notice-toast').length === 4"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#notices .notice-toast')].every((n) => n.classList.contains('error'));"), true);

    // The Chrome card, on the Code side too.
    js(wd, "document.getElementById('tab-code').click();");
    js(wd, "window.__brind.__emit('chrome-needed', arguments[0]);", {json{{"session_id", "s-card"}, {"waiting", true}, {"added", true}}});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.chrome-card')"));
    m = clear_of("code", ".chrome-card, #notices .notice-toast");
    EXPECT_EQ(m, json({{"count", 5}, {"above", true}, {"send", true}, {"attach", true}})) << m.dump();
    js(wd, "window.__brind.__emit('chrome-needed', arguments[0]);", {json{{"session_id", "s-card"}, {"waiting", false}}});
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('.chrome-card')"));
    js(wd, "document.querySelectorAll('#notices .notice-toast button').forEach((b) => b.click());");
}
// With the browser pane open at 1024 x 700 and 720 x 480 the window keeps its width: the
// pane's address has a row of its own and room to read, its buttons lie inside the window,
// and the Code toolbar, folded by the width of the chat's column, stays one row.
TEST_F(PageSmallWindow, WithThePaneOpenSmallWindowsKeepTheirWidth) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "small_pane_open"};
    js(wd, "document.getElementById('tab-code').click();");
    js(wd, k_code + ".querySelector('[data-action=browser-panel]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + k_code + ".querySelector('.pane-split').hidden"));
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 700}, {720, 480}}) {
        ASSERT_NO_FATAL_FAILURE(resize(width, height));
        const json m = measure(R"JS(
            const view = document.getElementById('view-code');
            const r = (s) => view.querySelector(s).getBoundingClientRect();
            const bar = [...view.querySelectorAll('.browser-bar > *')].map((e) => e.getBoundingClientRect());
            done({ wide: document.documentElement.scrollWidth <= innerWidth, sw: [document.documentElement.scrollWidth, document.documentElement.clientWidth, document.documentElement.scrollHeight, innerHeight], address: r('.browser-address').width,
                   inside: bar.every((b) => b.left >= 0 && b.right <= innerWidth + 0.5),
                   close: r('.browser-panel [aria-label="Close the browser"]').right <= innerWidth,
                   toolbar: r('.toolbar').height, button: view.querySelector('.toolbar button').getBoundingClientRect().height,
                   log: r('.log').height, window: innerHeight,
                   past: [...document.querySelectorAll('body *')].filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > innerWidth + 0.5)
                       .slice(0, 4).map((e) => e.tagName + '.' + e.className + ':' + Math.round(e.getBoundingClientRect().left) + '-' + Math.round(e.getBoundingClientRect().right)) });
        )JS");
        ASSERT_TRUE(m.is_object()) << m.dump();
        EXPECT_EQ(m["wide"], true) << width << ": " << m.dump();
        EXPECT_GE(m["address"].get<double>(), 160) << width << ": " << m.dump();
        EXPECT_EQ(m["inside"], true) << width << ": " << m.dump();
        EXPECT_EQ(m["close"], true) << width << ": " << m.dump();
        EXPECT_LT(m["toolbar"].get<double>(), 2 * m["button"].get<double>()) << width << ": " << m.dump();
        EXPECT_GE(m["log"].get<double>(), 0.4 * m["window"].get<double>()) << width << ": " << m.dump();
    }
    js(wd, k_code + ".querySelector('.browser-panel [aria-label=\"Close the browser\"]').click();");
}

// The Chat side keeps its width at 800 x 600 and 720 x 480, also while a turn runs and the
// Send row holds Stop beside the Approval menu.
TEST_F(PageSmallWindow, TheChatSideKeepsItsWidthWhenSmall) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    type_and_send(wd, "Go on");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{800, 600}, {720, 480}}) {
        ASSERT_NO_FATAL_FAILURE(resize(width, height));
        const json m = measure(R"JS(
            const view = document.getElementById('view-chat');
            done({ page: document.documentElement.scrollWidth - innerWidth, view: view.scrollWidth - view.clientWidth,
                   past: [...view.querySelectorAll('*')].filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > innerWidth + 0.5)
                       .slice(0, 4).map((e) => e.tagName + '.' + e.className) });
        )JS");
        EXPECT_EQ(m, json({{"page", 0}, {"view", 0}, {"past", json::array()}})) << width << ": " << m.dump();
    }
    model.release();
}

// The last reply's "Save as" menu, near the composer, opens upward: all its entries show
// inside the conversation, none under the composer, without the conversation moving.
TEST_F(PageSmallWindow, TheLastRepliesSaveMenuOpensWhereItShows) {
    WireServer model;
    std::string reply = "Fine.\n\n";
    for (int i = 1; i <= 30; ++i) reply += "Line " + std::to_string(i) + " of the answer.\n\n";
    model.on_request([reply](const WireRequest& req) { return is_chat_call(req) ? streamed({reply}) : not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(resize(800, 600));
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Hello", "chat"));
    const std::string save = "document.querySelector('#view-chat .msg.assistant:last-of-type .reply-save')";
    ASSERT_TRUE(wait_js(wd, save));
    // The reply's end at the bottom of the conversation, as it is once the reply came.
    js(wd, "const log = document.querySelector('#view-chat .log'); log.scrollTop = log.scrollHeight; window.__logTop = log.scrollTop;"
           + save + ".click();");
    const json m = measure(R"JS(
        const composer = document.querySelector('#view-chat form.composer').getBoundingClientRect();
        const items = [...document.querySelectorAll('#view-chat .menu-popup:not([hidden]) [role=menuitem]')];
        done({ count: items.length, shown: items.filter((b) => { const r = b.getBoundingClientRect();
                   const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                   return r.bottom <= composer.top && at && b.contains(at); }).length,
               focus: document.activeElement.getAttribute('role'), still: document.querySelector('#view-chat .log').scrollTop === window.__logTop });
    )JS");
    EXPECT_EQ(m, json({{"count", 4}, {"shown", 4}, {"focus", "menuitem"}, {"still", true}})) << m.dump();
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
}
