// No screen or dialog shows a stray "null" or "undefined". The code side's screen viewer on the test's X display: opened, it lists the screens and the
// preview window, shows frames of the chosen monitor at the size the back end reports, and
// shows the back end's text for a window that is gone; closed, it asks for nothing more.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp).
class PageScreens : public SharedPageTest {};

namespace {

const std::string k_viewer = "document.querySelector('#view-code .screen-viewer')";

json viewer_view(WebDriver& wd) {
    return js(wd, "const v = " + k_viewer + "; const img = v.querySelector('.screen-frame'); return {"
                  "open: !v.hidden,"
                  "sources: [...v.querySelectorAll('.screen-source option')].map((o) => o.value),"
                  "labels: [...v.querySelectorAll('.screen-source option')].map((o) => o.textContent),"
                  "error: v.querySelector('.screen-error').textContent,"
                  "shown: !img.hidden, natural: [img.naturalWidth, img.naturalHeight],"
                  "reported: [Number(img.dataset.width), Number(img.dataset.height)], source: img.dataset.source || '' };");
}

}  // namespace

TEST_F(PageScreens, TheViewerShowsFramesOfTheChosenMonitorAndTheTextOfAWindowThatIsGone) {
    WireServer model;
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    js(wd, "document.querySelector('#view-code [data-action=\"screen-viewer\"]').click();");
    ASSERT_TRUE(wait_js(wd, "(" + k_viewer + ".querySelectorAll('.screen-source option').length >= 2)"));
    json view = viewer_view(wd);
    ASSERT_TRUE(view["open"].get<bool>());
    ASSERT_GE(view["sources"].size(), 2u) << view.dump();
    EXPECT_TRUE(view["sources"][0].get<std::string>().starts_with("monitor:")) << view.dump();
    EXPECT_TRUE(view["labels"][0].get<std::string>().starts_with("Screen 1")) << view.dump();
    EXPECT_EQ(view["sources"].back(), "app:preview");
    EXPECT_EQ(view["labels"].back(), "Preview window");

    // The first monitor is chosen: its frames arrive, each the size the answer names.
    ASSERT_TRUE(wait_js(wd, "(() => { const i = " + k_viewer + ".querySelector('.screen-frame');"
                            " return !i.hidden && i.complete && i.naturalWidth > 0; })()"));
    view = viewer_view(wd);
    EXPECT_EQ(view["source"], view["sources"][0]);
    EXPECT_EQ(view["natural"], view["reported"]) << view.dump();
    EXPECT_LE(view["reported"][0].get<int>(), 1280);
    EXPECT_EQ(view["error"], "");

    // A window that closed: the back end's text stands in the viewer.
    js(wd, "const s = " + k_viewer + ".querySelector('.screen-source');"
           " s.append(new Option('Gone', 'window:4294967295')); s.value = 'window:4294967295';"
           " s.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(wait_js(wd, "(" + k_viewer + ".querySelector('.screen-error').textContent === 'That window is closed.')"));

    expect_accessible(wd, "#view-code .screen-viewer");

    // Closed, it stops: after the frame in flight, no frame is asked for.
    js(wd, "document.querySelector('#view-code [data-action=\"screen-viewer\"]').click();");
    EXPECT_FALSE(viewer_view(wd)["open"].get<bool>());
    // Nothing changes the image any more: a frame still in flight is dropped, and no other is
    // asked for (several frame gaps pass).
    EXPECT_EQ(js(wd, "const i = " + k_viewer + ".querySelector('.screen-frame'); i.dataset.source = 'closed';"
                     " return new Promise((r) => setTimeout(() => r(i.dataset.source), 1000));"),
              "closed");
}

// Every screen, every settings screen once its contents came, and the dialogs that put
// optional parts together show no word "null" or "undefined" (what Element.append makes of a
// part left out).
TEST_F(PageScreens, NoScreenOrDialogShowsNullOrUndefined) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    TempDir dir("brind-page-words");
    ASSERT_EQ(open_code_project(wd, dir.path()), dir.path().string());
    // The visible text around each stray word, after the next frames.
    const auto strays = [&](const std::string& where) {
        const json found = wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            setTimeout(() => requestAnimationFrame(() => {
                const text = document.body.innerText;
                const out = [];
                for (const m of text.matchAll(/\b(null|undefined)\b/g)) out.push(text.slice(Math.max(0, m.index - 30), m.index + 15));
                done(out);
            }), 300);
        )JS");
        EXPECT_EQ(found, json::array()) << where;
    };
    const json tabs = js(wd, "return [...document.querySelectorAll('.tabs .tab')].map((t) => t.id);");
    ASSERT_TRUE(tabs.is_array() && !tabs.empty()) << tabs.dump();
    for (const auto& tab : tabs) {
        js(wd, "document.getElementById(arguments[0]).click();", {tab});
        strays(tab.get<std::string>());
    }
    js(wd, "document.getElementById('tab-settings').click();");
    const json screens = js(wd, "return [...document.querySelectorAll('.settings-nav-item')].map((b) => b.id);");
    ASSERT_TRUE(screens.is_array() && !screens.empty()) << screens.dump();
    for (const auto& screen : screens) {
        js(wd, "document.getElementById(arguments[0]).click();", {screen});
        if (screen == "settings-nav-engine") ASSERT_TRUE(wait_js(wd, "document.querySelector('.engine-installed')"));
        if (screen == "settings-nav-skills") ASSERT_TRUE(wait_js(wd, "document.querySelector('#skills-list li button')"));
        strays(screen.get<std::string>());
        if (screen == "settings-nav-skills") {
            js(wd, "[...document.querySelectorAll('#skills-list button')].find((b) => b.textContent === 'View').click();");
            ASSERT_TRUE(wait_js(wd, "document.querySelector('.overlay .skill-text')"));
            strays("the skill view");
            ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
            ASSERT_TRUE(wait_js(wd, "!document.querySelector('.overlay .skill-text')"));
        }
    }

    js(wd, "document.getElementById('tab-code').click();");
    js(wd, "document.querySelector('#view-code .project-menu-button').click();"
           "document.querySelector('.menu-popup:not([hidden]) [data-action=project-settings]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('project-protected')"));
    strays("the project checks");
    // Each label stands above its field.
    EXPECT_EQ(js(wd, "const l = document.querySelector('label[for=project-test-command]').getBoundingClientRect();"
                     "const f = document.getElementById('project-test-command').getBoundingClientRect(); return l.bottom <= f.top;"),
              true);
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
}

// Texts in the user's words: the test notification names what is missing instead of the bus's
// error, a report of nothing used offers nothing to mark, a renamed project is named so in the
// toolbar, and a waiting command is shown once, whole.
TEST_F(PageScreens, TextsAreInTheUsersWords) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Running "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    TempDir dir("brind-page-words");
    const auto folder = dir.path() / "site-folder";
    std::filesystem::create_directories(folder);

    js(wd, "document.getElementById('tab-settings').click(); document.getElementById('settings-nav-app').click();"
           "document.querySelector('[data-action=test-notification]').click();");
    const std::string state = "document.getElementById('notification-state').textContent";
    ASSERT_TRUE(wait_js(wd, state + " !== ''"));
    const std::string said = js(wd, "return " + state + ";").get<std::string>();
    if (said != "Sent.") {
        EXPECT_EQ(said.find("DBus"), std::string::npos) << said;
        EXPECT_TRUE(said == "No notification service answers on this desktop, so notifications cannot be shown." ||
                    said == "The desktop did not show the notification.") << said;
    }

    stand_in_for(wd, json{"usage_report_due"});
    js(wd, "window.__answers.usage_report_due = [{ used: 0, at: 1767225600 }];"
           "document.getElementById('settings-nav-usage').click();");
    ASSERT_TRUE(wait_js(wd, "window.__calls.length === 1"));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('usage-report-state').textContent !== ''"));
    EXPECT_EQ(js(wd, "return document.getElementById('usage-report-state').textContent;"), "No usage report is due.");
    EXPECT_EQ(js(wd, "return document.querySelector('[data-action=usage-mark-reported]').hidden;"), true);

    ASSERT_EQ(open_code_project(wd, folder), folder.string());
    js(wd, "document.querySelector('#view-code .project-menu-button').click();"
           "document.querySelector('.menu-popup:not([hidden]) [data-action=rename-project]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#rename-project-dialog-heading')"));
    js(wd, "const d = document.querySelector('#rename-project-dialog-heading').closest('.dialog, [role=dialog]');"
           "const i = d.querySelector('input'); i.value = 'Shop front';"
           "d.querySelector('[data-answer=confirm], button.primary').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .project-path').textContent === 'Shop front'"))
        << js(wd, "return document.querySelector('#view-code .project-path').textContent;").dump();

    const std::string command = "npm run build -- --mode production --out-dir " + std::string(120, 'd') + " && echo finished";
    type_and_send(wd, "Build it", "code");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .msg.assistant')"));
    const std::string session = js(wd, "return document.querySelector('#view-code .chat-host').dataset.session;").get<std::string>();
    emit_backend_event(wd, session, brind::agent::AgentEvent::ToolCall{"call_cmd", "run_command", json{{"command", command}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .tool[data-tool-id=call_cmd]')"));
    emit_backend_event(wd, session, brind::agent::AgentEvent::Confirm{"confirm-cmd", "run_command", "Run a command",
                                                                     command.substr(0, 80) + "…", false, command});
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    const json shown = js(wd, "const d = document.getElementById('confirm-dialog'); const p = d.querySelector('.tool-command');"
                              "return { times: d.innerText.split('echo finished').length - 1, whole: p.scrollWidth <= p.clientWidth };");
    EXPECT_EQ(shown, json({{"times", 1}, {"whole", true}})) << shown.dump();
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    model.release();
}
