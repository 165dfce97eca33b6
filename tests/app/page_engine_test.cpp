// The delegation engine on the real page: its dialogs as cards in the chat that delegated
// (a select answered by a click, a confirm that cancels itself when its time runs out, Escape),
// and the engine's settings screen with its status and the field that installs any source.
// The engine is the stand-in of tests/programs, which the shared program is started with.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brind::page_testing;

class PageEngine : public SharedPageTest {};
namespace fs = std::filesystem;

namespace {

std::vector<json> engine_log_lines(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

}  // namespace

// The cards answer through pi_ui_response; the answers are read where the page posts them.
// (A model turn cannot start the engine here: the loopback provider is the user's own key,
// for which delegation is not offered. The back end's half is in tests/engine.)
TEST_F(PageEngine, DialogCardsAnswerThroughTheirCommand) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    type_and_send(wd, "Hand this over");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string session = chat_session(wd);
    // The handler is held, or the engine may collect this wrapper of it, and the stand-in with it.
    js(wd, "const h = window.__handler = window.webkit.messageHandlers.brind; const post = h.postMessage.bind(h); window.__engineAnswers = [];"
           "h.postMessage = (m) => { const c = JSON.parse(m); if (c.cmd === 'pi_ui_response') window.__engineAnswers.push(c.args);"
           " return post(m); };");
    const auto emit = [&](json payload) { js(wd, "window.__brind.__emit('pi-ui-request', arguments[0]);", {payload}); };
    const std::string answers = "return window.__engineAnswers;";

    emit({{"id", "dialog-s"}, {"method", "select"}, {"title", "Pick a colour"}, {"message", nullptr},
          {"options", {"red", "green"}}, {"placeholder", nullptr}, {"prefill", nullptr}, {"timeoutMs", nullptr},
          {"sessionId", session}});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .engine-dialog[data-method=select] [data-option]')"));
    EXPECT_EQ(js(wd, "const c = document.querySelector('#view-chat .engine-dialog[data-method=select]');"
                     "return [c.querySelector('.ask-heading').textContent, [...c.querySelectorAll('[data-option]')]"
                     ".map((b) => b.textContent)];"),
              json({"Pick a colour", {"red", "green"}}));
    js(wd, "document.querySelector('#view-chat .engine-dialog [data-option=green]').click();");
    ASSERT_TRUE(wait_js(wd, "window.__engineAnswers.length === 1"));
    EXPECT_EQ(js(wd, answers), json::parse(R"([{"id":"dialog-s","answer":{"value":"green"}}])"));

    // A confirm with a time limit answers "cancelled" by itself; one without waits, and
    // Escape dismisses it.
    emit({{"id", "dialog-c"}, {"method", "confirm"}, {"title", nullptr}, {"message", "Go on?"}, {"timeoutMs", 300},
          {"sessionId", session}});
    ASSERT_TRUE(wait_js(wd, "window.__engineAnswers.length === 2"));
    EXPECT_EQ(js(wd, answers)[1], json::parse(R"({"id":"dialog-c","answer":{"cancelled":true}})"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .engine-dialog[data-method=confirm]').textContent;"),
              "No answer in time.");
    emit({{"id", "dialog-e"}, {"method", "input"}, {"title", nullptr}, {"placeholder", "name"}, {"sessionId", session}});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .engine-dialog[data-method=input] input')"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .engine-dialog[data-method=input] .ask-heading').textContent;"),
              "A question from the running task");
    js(wd, "document.querySelector('#view-chat .engine-dialog[data-method=input] input').dispatchEvent("
           "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
    ASSERT_TRUE(wait_js(wd, "window.__engineAnswers.length === 3"));
    EXPECT_EQ(js(wd, answers)[2], json::parse(R"({"id":"dialog-e","answer":{"cancelled":true}})"));
}

TEST_F(PageEngine, SettingsScreenShowsTheStatusAndInstallsAFolder) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"ok"}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    js(wd, "document.getElementById('tab-settings').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-engine')"));
    js(wd, "document.getElementById('settings-nav-engine').click();");
    ASSERT_TRUE(wait_js(wd, "(document.querySelector('#settings-screen-engine .engine-installed') || {}).textContent === 'Installed: 1.9.1'"));
    EXPECT_TRUE(js(wd, "return document.querySelectorAll('#settings-screen-engine .engine-catalogue li').length > 0;").get<bool>());

    brind::testing::TempDir folder("brind-page-engine-pkg");
    js(wd, "const f = document.getElementById('engine-source'); f.value = arguments[0]; document.getElementById('engine-install').click();",
       {folder.path().string()});
    const fs::path calls = program_dir().path() / "engine-calls.log";
    ASSERT_TRUE(brind::testing::eventually([&] {
        for (auto& line : engine_log_lines(calls))
            if (line["argv"] == json({"install", folder.path().string()})) return true;
        return false;
    }));
    EXPECT_TRUE(wait_js(wd, "(document.querySelector('#settings-screen-engine .engine-messages') || {}).textContent === 'Done.'"));
    js(wd, "document.getElementById('tab-chat').click();");
}
