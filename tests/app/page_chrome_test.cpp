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
#include "chrome/frames.hpp"
#include "chrome/link_harness.hpp"
#include "fixtures/eventually.hpp"
#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/raster.hpp"

#include <sys/socket.h>

#include <mutex>
#include <thread>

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
                                                            {"HOME", home.string()},
                                                            // none of the machine's browsers
                                                            {"BRIND_CHROME_BROWSER_PROGRAMS", (bin / "no-browser").string()}}})));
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
    // No browser here: the store page goes to the desktop's opener.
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
    // The extension is there and nothing is linked: the browser is closed. The card asks whether
    // the shipped folder is allowed, and this build names it, so it offers nothing more.
    EXPECT_NE(js(wd, "return document.querySelector('.chrome-card p').textContent;").get<std::string>().find(
                  "is installed, but the browser is closed"),
              std::string::npos);
    ASSERT_TRUE(wait_js(wd, "window.sentCommands.some((c) => c.cmd === 'chrome_allow_extension')"));
    for (const auto& asked : sent(wd, "chrome_allow_extension")) EXPECT_EQ(asked, (json{{"allow", false}}));
    EXPECT_EQ(js(wd, "return document.querySelector('.chrome-card-hand-loaded').hidden;"), true);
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
    // A call the back end refuses (an address Chrome keeps extensions out of) sends no caption;
    // the words of one that went through are sent once its result is in.
    emit_backend_event(wd, session, AgentEvent::ToolCall{"call_3", "browser_open",
                                                         json{{"url", "file:///etc/passwd"}, {"target", "chrome"}}, 0,
                                                         std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat [data-tool=browser_open]').length === 3"));
    emit_backend_event(wd, session, AgentEvent::ToolResult{.id = "call_3", .ok = false, .summary = "refused"});
    emit_backend_event(wd, session, AgentEvent::ToolResult{.id = "call_2", .ok = true, .summary = "opened"});
    EXPECT_EQ(sent(wd, "chrome_caption"), json::array());
    emit_backend_event(wd, session, AgentEvent::ToolResult{.id = "call_1", .ok = true, .summary = "opened"});
    ASSERT_TRUE(wait_js(wd, "window.sentCommands.some((c) => c.cmd === 'chrome_caption')"));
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

// In a build whose only built-in id is the store's, the card offers to allow the extension
// folder that ships with the program; it is allowed only when the user presses the button.
// The back end's answers are played here: this program's build names the shipped id itself.
TEST_F(PageChromeCard, TheShippedFolderLoadedByHandIsAllowedOnTheUsersSay) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        window.allowRealPost = real;
        window.allowAsked = [];
        let allowed = false;
        proto.postMessage = function (m) {
            const c = JSON.parse(m);
            if (c.cmd !== 'chrome_allow_extension') return real.call(this, m);
            window.allowAsked.push(c.args);
            if (c.args.allow) allowed = true;
            return Promise.resolve(JSON.stringify({ ok: true, value: { allowed, id: 'x' } }));
        };
    )JS");
    emit_needed(wd, {{"session_id", "h1"}, {"waiting", true}, {"added", false}});
    const std::string offer = "document.querySelector('.chrome-card .chrome-card-hand-loaded')";
    ASSERT_TRUE(wait_js(wd, offer + " && !" + offer + ".hidden"));
    EXPECT_EQ(js(wd, "return window.allowAsked;"), json::array({{{"allow", false}}}));
    js(wd, "document.querySelector('.chrome-card .chrome-allow').click();");
    ASSERT_TRUE(wait_js(wd, offer + ".textContent.startsWith('Allowed')"));
    EXPECT_EQ(js(wd, "return window.allowAsked;"), json::array({{{"allow", false}}, {{"allow", true}}}));
    EXPECT_EQ(js(wd, "return document.querySelector('.chrome-card .chrome-allow');"), nullptr);
    emit_needed(wd, {{"session_id", "h1"}, {"waiting", false}, {"connected", true}});
    ASSERT_TRUE(wait_js(wd, k_cards + ".length === 0"));
    js(wd, "Object.getPrototypeOf(window.webkit.messageHandlers.brind).postMessage = window.allowRealPost;");
}

// The extension in the user's Chrome, played by the test: it connects to the program's
// chrome.sock as the native host does and answers every request the way the extension would.
class ExtensionStandIn {
public:
    explicit ExtensionStandIn(const std::filesystem::path& data) {
        EXPECT_TRUE(brind::testing::eventually([&] { return std::filesystem::exists(data / "chrome.token"); }));
        fd_ = brind::chrome_test::connect_to(data / "chrome.sock");
        if (!fd_) return;
        const std::string token = *brind::files::read_file(data / "chrome.token");
        (void)brind::chrome::write_frame_bytes(
            fd_.get(), brind::chrome::encode_frame(brind::chrome_test::hello(token, brind::chrome_test::dev_origin())));
        auto answer = brind::chrome::read_frame(fd_.get(), 4096, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        linked_ = std::holds_alternative<std::string>(answer) && std::get<std::string>(answer) == R"({"hello":"ok"})";
        if (linked_) reader_ = std::thread([this] { serve(); });
    }
    ~ExtensionStandIn() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool linked() const { return linked_; }
    std::vector<json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static json answer_to(const std::string& action) {
        const std::string url = "https://shop.example/cart";
        if (action == "screenshot") {
            const auto picture = brind::raster::filled(40, 30, brind::raster::Layout::rgb, {10, 120, 200});
            return {{"png", brind::base64::encode(*brind::raster::encode_png(picture))}, {"scale", 2}, {"url", url}};
        }
        if (action == "describe") return json::object();
        return {{"url", url}, {"page", {{"url", url}, {"elements", json::array({{{"ref", "e1"}, {"name", "Message"}}})}}}};
    }
    void serve() {
        for (;;) {
            auto read = brind::chrome::read_frame(fd_.get(), brind::chrome::k_max_frame_bytes);
            auto* body = std::get_if<std::string>(&read);
            if (!body) return;
            const json request = json::parse(*body);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const json reply{{"id", request["id"]}, {"ok", true}, {"result", answer_to(request.value("action", ""))}};
            (void)brind::chrome::write_frame_bytes(fd_.get(), brind::chrome::encode_frame(reply.dump()));
        }
    }

    brind::process::UniqueFd fd_;
    bool linked_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<json> requests_;
};

// A whole turn in the user's Chrome: the loopback model opens a page there, types with submit
// and takes a screenshot. The picture lands in the project's screenshots folder and goes back
// to the model, and the pane is never opened.
TEST_F(PageChromeCard, AWholeTurnWorksInTheUsersChromeAndNeverOpensThePane) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        switch (tool_messages(req)) {
            case 0: return tool_call_reply("call_open", "browser_open", {{"url", "https://shop.example/cart"}, {"target", "chrome"}});
            case 1:
                return tool_call_reply("call_type", "browser_type",
                                       {{"ref", "e1"}, {"text", "hello"}, {"submit", "yes"}, {"target", "chrome"}});
            case 2: return tool_call_reply("call_shot", "browser_screenshot", {{"target", "chrome"}, {"label", "cart"}});
            default: return streamed({"Sent in your Chrome."});
        }
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    ExtensionStandIn extension(data_folder(wd));
    ASSERT_TRUE(extension.linked());
    TempDir project("brind-page-chrome-turn");
    ASSERT_TRUE(open_code_project(wd, project.path()).is_string());
    type_and_send(wd, "Send hello in the shop's chat", "code");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => "
                            "p.textContent.startsWith('Sent in your Chrome'))"));

    std::vector<std::string> actions;
    for (const json& r : extension.requests())
        if (r.value("action", "") != "caption") actions.push_back(r.value("action", ""));
    EXPECT_EQ(actions, (std::vector<std::string>{"open", "text", "type", "screenshot"}));
    for (const json& r : extension.requests())
        if (r.value("action", "") == "type") EXPECT_EQ(r["args"], (json{{"ref", "e1"}, {"submit", true}, {"text", "hello"}}));

    const auto folder = project.path() / ".brindlemarsh" / "screenshots";
    std::vector<std::filesystem::path> pictures;
    if (std::filesystem::exists(folder))
        for (const auto& e : std::filesystem::directory_iterator(folder)) pictures.push_back(e.path());
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].filename().string().starts_with("cart-"));
    EXPECT_EQ(pictures[0].extension(), ".jpg");
    const auto size = brind::raster::read_size(*brind::files::read_file(pictures[0]));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 20u);
    EXPECT_EQ(size->height, 15u);

    // The model got the screenshot's result with its picture named, and then the picture.
    std::string last;
    for (const auto& r : model.requests())
        if (is_chat_call(r)) last = r.body;
    const json sent = json::parse(last);
    std::vector<std::string> results;
    for (const auto& m : sent.at("messages"))
        if (m.value("role", "") == "tool") results.push_back(m.dump());
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_EQ(r.find("ERROR"), std::string::npos) << r.substr(0, 2000);
    EXPECT_NE(results[2].find("cart-"), std::string::npos) << results[2].substr(0, 2000);
    EXPECT_NE(last.find("data:image/jpeg;base64,"), std::string::npos) << last.substr(0, 4000);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .browser-panel').hidden;"), true);
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .tool .tool-where')].map((w) => w.textContent);"),
              json::array({"in your Chrome", "in your Chrome", "in your Chrome"}));
}

}  // namespace
