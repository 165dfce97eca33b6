// The browser panel beside the code side's chat on the real page with the real program: a loopback model calls
// browser_open, browser_click and browser_read; the panel opens the page in the native pane
// over its frame, the tools answer from that page, and after the user took the page over and
// pressed Resume the agent's next click goes through.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "fixtures/local_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace brind::page_testing;

namespace {

// A tool call that waits for the test's release before it is sent.
WireReply held_tool_call(const std::string& id, const std::string& name, const json& args) {
    WireReply r = tool_call_reply(id, name, args);
    r.steps.insert(r.steps.begin() + 1, WireStep::hold());
    return r;
}

// The text of the tool results the model has been sent, in order.
std::vector<std::string> tool_results(const WireRequest& req) {
    std::vector<std::string> out;
    try {
        const json body = req.json();
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string())
                out.push_back(m["content"].get<std::string>());
    } catch (...) {
    }
    return out;
}

}  // namespace

TEST(PageBrowser, PanelShowsThePageAndTheToolsDriveItAcrossATakeover) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    brind::testing::LocalHttpServer site;
    site.server.Get("/shop", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>shop</title><body style='margin:0'>"
                        "<button id=btn style='position:absolute;left:10px;top:10px;width:120px;height:40px' "
                        "onclick=\"window.n=(window.n||0)+1;document.title='clicked '+window.n\">Buy</button>",
                        "text/html");
    });
    site.start();
    const std::string page = site.url("/shop");
    WireServer model;
    std::atomic<int> calls{0};
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        switch (++calls) {
            case 1: return tool_call_reply("call_open", "browser_open", {{"url", page}});
            case 2: return tool_call_reply("call_click_1", "browser_click", {{"selector", "#btn"}});
            case 3: return held_tool_call("call_click_2", "browser_click", {{"selector", "#btn"}});
            case 4: return tool_call_reply("call_read", "browser_read", json::object());
            default: return streamed({"All done"});
        }
    });
    TempDir dir("brind-page-browser");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    Screenshot shot{wd, "browser_panel"};
    TempDir project("brind-page-browser-project");
    ASSERT_TRUE(open_code_project(wd, project.path()).is_string());
    type_and_send(wd, "Buy it twice", "code");

    // The agent's open shows the panel with the page's address; its first click reaches the page.
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .browser-panel').hidden"));
    ASSERT_TRUE(model.wait_for_stalls(1, std::chrono::seconds(60)));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-address').value;"), page);
    const json frame = js(wd, "const r = document.querySelector('#view-code .browser-frame').getBoundingClientRect();"
                              "return r.width > 50 && r.height > 50;");
    EXPECT_EQ(frame, true);
    std::vector<std::string> so_far = tool_results(model.requests().back());
    ASSERT_EQ(so_far.size(), 2u);
    EXPECT_EQ(so_far[1].find("ERROR"), std::string::npos) << so_far[1];
    EXPECT_NE(so_far[1].find("Buy"), std::string::npos) << so_far[1];

    // The user takes the page over (as the pane reports an Escape) and hands it back.
    wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('pane_browser_paused', { paused: true }).then(() => {
            window.__brind.__emit('pane-browser-takeover', null);
            done(true);
        }, (e) => done(String(e)));
    )JS", json::array());
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .browser-takeover').hidden"));
    EXPECT_EQ(js(wd, "return document.activeElement.textContent;"), "Resume");
    expect_accessible(wd, "#view-code .browser-panel");
    js(wd, "document.querySelector('#view-code .browser-takeover button').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .browser-takeover').hidden"));
    model.release();

    // The next click goes through, and the reading sees both.
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => "
                            "p.textContent.startsWith('All done'))"));
    const std::vector<std::string> results = tool_results(model.requests().back());
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[2].find("ERROR"), std::string::npos) << results[2];
    EXPECT_NE(results[3].find("clicked 2"), std::string::npos) << results[3];
}

namespace {

json invoke(WebDriver& wd, const std::string& name, const json& args = json::object()) {
    return wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v }),
                                                            (e) => done({ ok: false, error: String(e) }));
    )JS", json::array({name, args}));
}

// Names a project file in the panel's address field, as the user does.
void go_to(WebDriver& wd, const std::string& text) {
    js(wd, "const a = document.querySelector('#view-code .browser-address'); a.value = arguments[0];"
           "a.form.requestSubmit();", {text});
}

// A project page that clicks its own button once design mode is armed in it, as a user's click would.
const char* k_self_clicking_page = R"HTML(<!doctype html><title>site</title><body style="margin:0">
<button id="order" style="position:absolute;left:20px;top:20px;width:140px;height:40px">Order now</button>
<script>
  var timer = setInterval(function () {
    if (!window.__brind_design || !window.__brind_design.armed) return;
    clearInterval(timer);
    var b = document.getElementById('order'), r = b.getBoundingClientRect();
    b.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
  }, 50);
</script>)HTML";

}  // namespace

TEST(PageBrowser, ProjectFilesShowThroughThePreviewServerAndDesignPicksFillTheMessageBox) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    TempDir dir("brind-page-preview");
    TempDir project("brind-page-preview-project");
    TempDir elsewhere("brind-page-preview-elsewhere");
    std::filesystem::create_directory(project.path() / "my site");
    write_file(project.path() / "my site" / "index.html", k_self_clicking_page);
    write_file(elsewhere.path() / "notes.html", "<p>kept outside</p>");
    std::filesystem::create_symlink(elsewhere.path() / "notes.html", project.path() / "notes.html");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    Screenshot shot{wd, "browser_preview"};
    ASSERT_TRUE(open_code_project(wd, project.path()).is_string());
    js(wd, "document.querySelector('#view-code [data-action=\"browser-panel\"]').click();");
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .browser-panel').hidden"));

    // A page of the project: the server's address and its route, each segment encoded.
    const json base = invoke(wd, "preview_server_url");
    ASSERT_TRUE(base["value"].is_string()) << base.dump();
    const std::string page = base["value"].get<std::string>() + "/my%20site/index.html";
    go_to(wd, "my site/index.html");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .browser-address').value === arguments[0]", {page}))
        << js(wd, "return [document.querySelector('#view-code .browser-address').value,"
                  " document.getElementById('notices').textContent];").dump();
    std::string shown;
    for (int i = 0; i < 600 && shown != page; ++i) {
        const json state = invoke(wd, "pane_browser_state");
        shown = state.value("value", json::object()).value("url", "");
    }
    EXPECT_EQ(shown, page);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-text').hidden;"), true);

    // Design: the page's click is picked, listed with its name and picture, and described in the
    // message box.
    js(wd, "document.querySelector('#view-code .browser-design').click();");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-design').getAttribute('aria-pressed');"), "true");
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .design-request').hidden"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .design-pick-name')].map((n) => n.textContent);"),
              json::array({"\u201cOrder now\u201d button"}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .design-shot').src.startsWith('data:image/png;base64,')"));
    const json message = js(wd, "return document.querySelector('#view-code .composer-input').value;");
    EXPECT_NE(message.get<std::string>().find("1. \u201cOrder now\u201d button (selector #order)"), std::string::npos)
        << message.dump();
    expect_accessible(wd, "#view-code .browser-panel");
    js(wd, "document.querySelector('#view-code .design-request button').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .design-request').hidden"));
    js(wd, "document.querySelector('#view-code .browser-design').click();");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-design').getAttribute('aria-pressed');"), "false");

    // A file the server will not serve (a link out of the project) shows as its text instead.
    go_to(wd, "notes.html");
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .browser-text').hidden"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-text').textContent;"), "<p>kept outside</p>");
    // The pane is hidden behind the text, so design polls do nothing there.
    EXPECT_TRUE(WebDriver::wait_until([&] { return invoke(wd, "pane_design_poll") == json{{"ok", true}, {"value", nullptr}}; }));
}
