// A bridged chat's preview on the real page with the real program: a stand-in for Claude Code
// starts a web server, calls the helper server's open_preview, and the page opens that
// address in the browser pane of the chat; the server shows in the chat's servers list, and
// its Open button loads it in the pane again.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace brind::page_testing;

namespace {

// What the pane shows now: {url, ready}.
json bp_pane_state(WebDriver& wd) {
    return wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('pane_browser_state', {}).then(done, (e) => done(String(e)));
    )JS");
}

}  // namespace

TEST(PageBridgePreview, AnAgentsOpenPreviewAndItsServerReachThePane) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    TempDir dir("brind-page-bridge-preview");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    Screenshot shot{wd, "bridge_preview"};
    const auto log = wd.home() / "preview-stand-in.log";
    const json row = json::array({{
        {"id", "claude"}, {"driver", "claude"}, {"displayName", ""}, {"accentColor", ""}, {"enabled", true},
        {"binaryPath", std::string(BRIND_TEST_PROGRAMS) + "/claude_preview_stand_in.py"}, {"homePath", ""},
        {"shadowHomePath", ""}, {"autoCompactWindow", ""}, {"launchArgs", ""},
        {"environment", {{{"name", "BRIND_PREVIEW_STAND_IN_LOG"}, {"value", log.string()}, {"sensitive", false}}}},
    }});
    write_file(data_folder(wd) / "bridge-providers.json", row.dump());
    TempDir project("brind-page-bridge-preview-project");
    write_file(project.path() / "index.html", "<!doctype html><title>served</title><h1 id=served>Served page</h1>");
    ASSERT_TRUE(open_code_project(wd, project.path()).is_string());
    // The agent menu holds the installed agents, asked for again as it takes the focus.
    js(wd, "document.querySelector('#view-code .bridge-agent').dispatchEvent(new Event('focus'));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .bridge-agent option[value=\"claude\"]')"));
    js(wd, R"JS(
        const s = document.querySelector('#view-code .bridge-agent');
        s.value = 'claude';
        s.dispatchEvent(new Event('change', { bubbles: true }));
    )JS");
    type_and_send(wd, "Show me the site.", "code");

    // The stand-in's open_preview is answered once the pane shows its server's page.
    ASSERT_TRUE(brind::testing::eventually([&] { return !read_text(log).empty(); }))
        << "the stand-in's tool call got no answer";
    const json answer = json::parse(read_text(log).substr(0, read_text(log).find('\n')));
    const std::string text = answer["result"]["content"][0]["text"];
    ASSERT_EQ(answer["result"]["isError"], false) << text;
    ASSERT_TRUE(text.starts_with("Opened http://127.0.0.1:")) << text;
    const std::string opened = text.substr(7, text.find(" in the app") - 7);
    EXPECT_TRUE(wait_js(wd, "!document.querySelector('#view-code .browser-panel').hidden"));
    EXPECT_TRUE(brind::testing::eventually([&] { return bp_pane_state(wd).value("url", "") == opened; }))
        << bp_pane_state(wd).dump();

    // The server shows in the chat's list; Open loads it in the pane.
    const std::string port = opened.substr(std::string("http://127.0.0.1:").size(), opened.size() - 18);
    const std::string item = "document.querySelector('#view-code .bridge-servers .bridge-server[data-port=\"" + port + "\"]')";
    ASSERT_TRUE(wait_js(wd, item + " && !document.querySelector('#view-code .bridge-servers').hidden"))
        << js(wd, "return document.querySelector('#view-code .bridge-servers').outerHTML;");
    wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('pane_browser_navigate', { url: 'about:blank' }).then(done, done);
    )JS");
    js(wd, "(" + item + ").querySelector('button').click();");
    const std::string local = "http://localhost:" + port + "/";
    EXPECT_TRUE(brind::testing::eventually([&] { return bp_pane_state(wd).value("url", "") == local; }))
        << bp_pane_state(wd).dump();
}
