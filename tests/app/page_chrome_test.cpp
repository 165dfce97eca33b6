// The page's side of the user's Chrome: one connect card for every chat that waits, its Get the
// extension and Not now buttons, the caption a Chrome tool call sends, and the answer to the
// extension's side panel.
#include "agent/events/agent_event.hpp"
#include "agent/prompt/prompt_texts.hpp"
#include "app/page_axe.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "chrome/extension_ids.hpp"
#include "fixtures/eventually.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace brind::page_testing;
using brind::agent::AgentEvent;

namespace {

const std::string k_cards = "document.querySelectorAll('.chrome-card')";

// Every command the page posts is noted in window.sentCommands, then goes on as usual.
void record_commands(WebDriver& wd) {
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        window.sentCommands = [];
        proto.postMessage = function (m) {
            window.sentCommands.push(JSON.parse(m));
            return real.call(this, m);
        };
    )JS");
}

json sent(WebDriver& wd, const std::string& name) {
    return js(wd, "return window.sentCommands.filter((c) => c.cmd === arguments[0]).map((c) => c.args);", {name});
}

void emit_needed(WebDriver& wd, const json& payload) {
    js(wd, "window.__brind.__emit('chrome-needed', arguments[0]);", {payload});
}

// A fresh program: it needs a stub xdg-open on PATH, fixed at its start.
TEST(PageChrome, OneCardForTwoWaitingChatsGetTheExtensionAndThePromptsNote) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest& req) { return is_chat_call(req) ? streamed({"Fine."}) : not_here(); });
    TempDir dir("brind-page-chrome");
    // The extension is in a Google Chrome profile of this HOME, though no link is up.
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".config/google-chrome/Default/Extensions" /
                                        std::string(brind::chrome::store_extension_id()) / "1.0.0_0");
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = dir.path() / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shell_quote(opened.string()) + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    WebDriver wd;
    const char* path = std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"),
                                                   {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                                            {"HOME", home.string()}}})));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input') && " + k_started));
    record_commands(wd);

    // Two chats wait: one card. The second one's extension is missing, so it offers the store.
    emit_needed(wd, {{"session_id", "s1"}, {"waiting", true}, {"added", true}});
    ASSERT_TRUE(wait_js(wd, k_cards + ".length === 1"));
    EXPECT_EQ(js(wd, "return document.querySelector('.chrome-card .chrome-open').textContent;"), "Open Chrome");
    emit_needed(wd, {{"session_id", "s2"}, {"waiting", true}, {"added", false}});
    ASSERT_TRUE(wait_js(wd, k_cards + ".length === 1 && document.querySelector('.chrome-card .chrome-open').textContent "
                              "=== 'Get the extension'"));
    EXPECT_EQ(focused(wd), "Get the extension") << "the card takes the keyboard";
    if (axe_missing().empty()) {
        EXPECT_EQ(axe_findings(wd, ".chrome-card"), std::vector<std::string>{});
    }
    ASSERT_TRUE(wd.key_actions(key_press(k_enter)));
    // No Google Chrome here: the store page goes to the desktop's opener.
    const std::string store = "https://chromewebstore.google.com/detail/";
    EXPECT_TRUE(brind::testing::eventually(
        [&] { auto t = brind::files::read_file(opened); return t && t->starts_with(store); }, std::chrono::seconds(20)));
    EXPECT_EQ(sent(wd, "chrome_open"), json::array({{{"store", true}}}));

    // The system message of a code-side turn tells the model of the installed extension.
    const auto project = dir.path() / "project";
    std::filesystem::create_directories(project);
    open_code_project(wd, project);
    type_and_send(wd, "Hello", "code");
    ASSERT_TRUE(brind::testing::eventually([&] {
        for (const auto& r : model.requests())
            if (is_chat_call(r)) return true;
        return false;
    }, std::chrono::seconds(30)));
    std::string system;
    for (const auto& r : model.requests())
        if (is_chat_call(r)) system = r.json().at("messages").at(0).value("content", "");
    EXPECT_NE(system.find(brind::agent::k_chrome_extension_note), std::string::npos);
    EXPECT_EQ(system.find(brind::agent::k_chrome_connected_note), std::string::npos);
}

// The cases share one program (app/shared_page.hpp).
class PageChromeCard : public SharedPageTest {};

// Not now goes to the back end and the card stays until the last wait has ended; a browser
// call aimed at Chrome sends its words as the chat's caption, one in the pane does not; the
// side panel's status question is answered with that caption.
TEST_F(PageChromeCard, NotNowCaptionsAndThePanelsQuestion) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    record_commands(wd);
    emit_needed(wd, {{"session_id", "s1"}, {"waiting", true}, {"added", true}});
    emit_needed(wd, {{"session_id", "s2"}, {"waiting", true}, {"added", true}});
    ASSERT_TRUE(wait_js(wd, k_cards + ".length === 1"));
    ASSERT_TRUE(wd.key_actions(key_press(k_tab)));
    EXPECT_EQ(focused(wd), "Not now");
    ASSERT_TRUE(wd.key_actions(key_press(k_enter)));
    ASSERT_TRUE(wait_js(wd, "window.sentCommands.some((c) => c.cmd === 'chrome_skip')"));
    emit_needed(wd, {{"session_id", "s1"}, {"waiting", false}, {"connected", false}});
    EXPECT_EQ(js(wd, "return " + k_cards + ".length;"), 1);
    emit_needed(wd, {{"session_id", "s2"}, {"waiting", false}, {"connected", false}});
    ASSERT_TRUE(wait_js(wd, k_cards + ".length === 0"));

    type_and_send(wd, "Look it up");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string session = chat_session(wd);
    emit_backend_event(wd, session, AgentEvent::ToolCall{"call_1", "browser_open",
                                                         json{{"url", "https://example.com"}, {"target", "chrome"}}, 0,
                                                         std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolCall{"call_2", "browser_open", json{{"url", "https://pane.example"}}, 0,
                                                         std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat [data-tool=browser_open]').length === 2"));
    EXPECT_EQ(sent(wd, "chrome_caption"),
              json::array({{{"sessionId", session}, {"text", "Opening https://example.com"}}}));

    js(wd, "window.__brind.__emit('chrome-panel', {type: 'status'});");
    ASSERT_TRUE(wait_js(wd, "window.sentCommands.some((c) => c.cmd === 'chrome_panel')"));
    EXPECT_EQ(sent(wd, "chrome_panel"),
              json::array({{{"message", {{"type", "status"},
                                         {"chats", json::array({{{"sessionId", session},
                                                                 {"caption", "Opening https://example.com"}}})}}}}}));
    model.release();
}

}  // namespace
