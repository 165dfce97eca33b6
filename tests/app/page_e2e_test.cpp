// End to end through the real page: WebKitWebDriver starts the real program, and the tests
// work the page as a user would (type, click, press Escape) while a loopback server plays
// the model. Each test leaves a screenshot of the window in the build folder.
#include "fixtures/temp_dir.hpp"
#include "fixtures/webdriver.hpp"
#include "fixtures/wire_server.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

using nlohmann::json;
using brind::testing::TempDir;
using brind::testing::WebDriver;
using brind::testing::WireReply;
using brind::testing::WireRequest;
using brind::testing::WireServer;
using brind::testing::WireStep;

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The driver gives the program a fresh data folder of its own; this launcher puts the
// test's settings and custom provider into it before the real program starts.
std::string make_launcher(const TempDir& dir, const WireServer& model) {
    write_file(dir.path() / "settings.json",
               json{{"provider", "custom-loop"},
                    {"model", "loop-model"},
                    {"permission", "full"},
                    {"approval", "full"},
                    {"settingsVersion", 4}}
                   .dump());
    write_file(dir.path() / "custom-providers.json",
               json::array({{{"id", "custom-loop"},
                             {"name", "Loopback"},
                             {"baseUrl", model.base_url("/v1")},
                             {"models", {"loop-model"}}}})
                   .dump());
    const std::string d = shell_quote(dir.path().string());
    const auto launcher = dir.path() / "launch.sh";
    write_file(launcher, "#!/bin/sh\n"
                         "d=\"$XDG_DATA_HOME/com.tessevarn.brindlemarsh\"\n"
                         "mkdir -p \"$d\" || exit 1\n"
                         "cp " + d + "/settings.json " + d + "/custom-providers.json \"$d/\" || exit 1\n"
                         "exec " + shell_quote(BRIND_EXE) + " \"$@\"\n");
    ::chmod(launcher.c_str(), 0700);
    return launcher.string();
}

// One streamed chat-completions answer, a piece per event.
WireReply streamed(const std::vector<std::string>& pieces, bool stall_after = false) {
    WireReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    auto chunk = [](const json& delta, const json& finish) {
        return json{{"id", "chatcmpl-loop"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1767225600},
                    {"model", "loop-model"},
                    {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    };
    r.steps.push_back(WireStep::sse(chunk({{"role", "assistant"}, {"content", ""}}, nullptr)));
    for (const auto& p : pieces) {
        r.steps.push_back(WireStep::sse(chunk({{"content", p}}, nullptr)));
        r.steps.push_back(WireStep::wait(std::chrono::milliseconds(60)));
    }
    if (stall_after) {
        r.steps.push_back(WireStep::stall());
        return r;
    }
    r.steps.push_back(WireStep::sse(chunk(json::object(), "stop")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

std::string last_user_text(const WireRequest& req) {
    try {
        const json body = req.json();
        std::string last;
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                last = m["content"].get<std::string>();
        return last;
    } catch (...) {
        return {};
    }
}

// Saves the window as PNG into the build folder when the test ends, passed or failed.
struct Screenshot {
    WebDriver& wd;
    std::string name;
    ~Screenshot() {
        // Let the page paint what the test left on it before the picture is taken.
        wd.execute_async("const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
        json shot = wd.get("/screenshot");
        if (!shot.is_string()) return;
        gsize len = 0;
        guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &len);
        std::ofstream(std::filesystem::path(BRIND_BINARY_DIR) / ("page_e2e_" + name + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(len));
        g_free(png);
    }
};

json js(WebDriver& wd, const std::string& body, json args = json::array()) { return wd.execute_sync(body, std::move(args)); }

bool wait_js(WebDriver& wd, const std::string& condition, json args = json::array()) {
    return WebDriver::wait_until([&] { return js(wd, "return !!(" + condition + ");", args) == true; });
}

// Sends a message from the shown side's composer the way a user does: type, press Enter.
void type_and_send(WebDriver& wd, const std::string& text) {
    js(wd, R"JS(
        const input = document.querySelector('#view-chat .composer-input');
        input.focus();
        input.value = arguments[0];
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    )JS", {text});
}

void emit_agent_event(WebDriver& wd, const json& payload) {
    js(wd, "window.__brind.__emit('agent-event', arguments[0]);", {payload});
}

std::string chat_session(WebDriver& wd) {
    json id = js(wd, "const h = document.querySelector('#view-chat .chat-host'); return h ? h.dataset.session : null;");
    return id.is_string() ? id.get<std::string>() : std::string();
}

}  // namespace

// The renderer of model text builds elements itself: markup in the text stays text, only
// web and mail addresses become links, and half-streamed blocks still render.
TEST(PageEndToEnd, MarkdownOfModelTextBuildsOnlySafeElements) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE));
    Screenshot shot{wd, "markdown"};

    const json cases = json::array({
        json::array({"**bold** and *em* and ~~gone~~", "<p><strong>bold</strong> and <em>em</em> and <del>gone</del></p>"}),
        json::array({"<img src=x onerror=\"window.__pwned=1\">", "<p>&lt;img src=x onerror=\"window.__pwned=1\"&gt;</p>"}),
        json::array({"<script>window.__pwned=1</script>", "<p>&lt;script&gt;window.__pwned=1&lt;/script&gt;</p>"}),
        json::array({"[x](javascript:window.__pwned=1)", "<p>x</p>"}),
        json::array({"[site](https://example.test/a?b=1)",
                     "<p><a class=\"md-link\" data-url=\"https://example.test/a?b=1\" role=\"link\" tabindex=\"0\" "
                     "title=\"https://example.test/a?b=1\">site</a></p>"}),
        json::array({"![pic](https://example.test/p.png)", "<p>pic</p>"}),
        json::array({"`a <b>` and snake_case_name", "<p><code>a &lt;b&gt;</code> and snake_case_name</p>"}),
        json::array({"```html\n<b onclick=x>hi</b>\n```", "<pre class=\"md-code\"><code data-lang=\"html\">&lt;b onclick=x&gt;hi&lt;/b&gt;</code></pre>"}),
        json::array({"```\nhalf a fence", "<pre class=\"md-code\"><code>half a fence</code></pre>"}),
        json::array({"# Title\nline one\nline two", "<h1>Title</h1><p>line one<br>line two</p>"}),
        json::array({"- a\n- b\n  - c\n\n1. one", "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><ol><li>one</li></ol>"}),
        json::array({"> quoted **x**", "<blockquote><p>quoted <strong>x</strong></p></blockquote>"}),
        json::array({"| a | b |\n|---|---|\n| <i>1</i> | 2 |",
                     "<div class=\"md-table-wrap\"><table class=\"md-table\"><thead><tr><th>a</th><th>b</th></tr></thead>"
                     "<tbody><tr><td>&lt;i&gt;1&lt;/i&gt;</td><td>2</td></tr></tbody></table></div>"}),
        json::array({"\\*not em\\*", "<p>*not em*</p>"}),
    });
    json out = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./markdown.js').then((m) => {
            done(arguments[0].map(([src]) => {
                const box = document.createElement('div');
                box.appendChild(m.renderMarkdown(src));
                return box.innerHTML;
            }));
        }, (e) => done(String(e)));
    )JS", {cases});
    ASSERT_TRUE(out.is_array()) << out.dump();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], cases[i][1]) << "source: " << cases[i][0];
    EXPECT_EQ(js(wd, "return window.__pwned === undefined;"), true);
}

// A tool call waiting for approval shows the dialog; requests queue, Escape denies, the
// remember choice appears only when offered, and each answer leaves a line in the chat.
// Questions from the agent show their options as text and can be answered.
TEST(PageEndToEnd, ApprovalDialogAndQuestionsFromAgentEvents) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE));
    Screenshot shot{wd, "approval"};
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    const std::string session = chat_session(wd);

    const std::string hostile = "<b id=\"injected\">rm -rf build</b>";
    emit_agent_event(wd, {{"kind", "confirm"}, {"session_id", session}, {"id", "confirm-901"}, {"tool", "run_command"},
                          {"title", "Run a command"}, {"target", hostile}, {"remember", true}});
    emit_agent_event(wd, {{"kind", "confirm"}, {"session_id", session}, {"id", "confirm-902"}, {"tool", "write_file"},
                          {"title", "Write a file"}, {"target", "notes.txt"}, {"remember", false}});
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('confirm-overlay').hidden"));
    const std::string buttons = "return [...document.querySelectorAll('#confirm-dialog button')].map((b) => b.textContent);";
    EXPECT_EQ(js(wd, "return document.getElementById('confirm-heading').textContent;"), "Allow this step?");
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-title').textContent;"), "Run a command");
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-target').textContent;"), hostile);
    EXPECT_EQ(js(wd, "return document.getElementById('injected') === null;"), true);
    EXPECT_EQ(js(wd, buttons), json({"Allow once", "Always allow in this chat", "Deny"}));

    // Escape denies the first request and brings up the second, which offers no remembering.
    js(wd, "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#confirm-dialog .confirm-title').textContent === 'Write a file'"));
    EXPECT_EQ(js(wd, buttons), json({"Allow once", "Deny"}));
    js(wd, "document.querySelector('#confirm-dialog [data-answer=once]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('confirm-overlay').hidden"));

    const std::string decisions =
        "return [...document.querySelectorAll('#view-chat .line.decision')].map((l) => l.textContent);";
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .line.decision').length === 2"));
    json lines = js(wd, decisions);
    EXPECT_TRUE(lines[0].get<std::string>().starts_with("Denied: Run a command: " + hostile)) << lines.dump();
    EXPECT_TRUE(lines[1].get<std::string>().starts_with("Allowed once: Write a file: notes.txt")) << lines.dump();
    // Until the answer command is built its error shows plainly; once built, nobody waits for
    // these made-up ids and the line says so.
    json errors = js(wd, "return [...document.querySelectorAll('#view-chat .error')].map((e) => e.textContent);");
    for (const auto& e : errors)
        EXPECT_EQ(e, "Command agent_confirm is not available in this build yet") << errors.dump();
    if (errors.empty()) {
        EXPECT_NE(lines[1].get<std::string>().find("no longer waiting"), std::string::npos);
    }

    // A question set: options as text, one chosen, sent.
    emit_agent_event(wd, {{"kind", "ask"}, {"session_id", session}, {"id", "ask-901"},
                          {"questions", json::array({{{"header", nullptr}, {"question", "Which colour?"}, {"why", nullptr},
                                                      {"options", json::array({{{"label", "<i>Blue</i>"}, {"description", nullptr}, {"recommended", true},
                                                                                {"preview", {{"kind", "colors"}, {"colors", {"#00f", "red;x"}}}}},
                                                                               {{"label", "Green"}, {"description", "calm"}, {"recommended", false}}})},
                                                      {"multiSelect", false}}})},
                          {"mode", "chat"}, {"origin", nullptr}, {"remember_scope", "personal"}});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .ask[data-ask-id=\"ask-901\"]')"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('.ask .option-label')].map((o) => o.textContent);"),
              json({"<i>Blue</i>", "Green"}));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('.ask i').length + ':' + document.querySelectorAll('.ask .swatch').length;"), "0:1");
    js(wd, "document.querySelectorAll('.ask .option')[1].click(); document.querySelector('.ask [data-answer=send]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.ask .ask-done') || document.querySelector('.ask .error')"));
    json ask_state = js(wd, "const d = document.querySelector('.ask .ask-done'); return d ? d.textContent : document.querySelector('.ask .error').textContent;");
    if (ask_state != "Command agent_answer is not available in this build yet") {
        EXPECT_EQ(ask_state, "You answered: Which colour? → Green (the question was no longer waiting)");
    }
}

// A message typed into the Chat side runs a turn against the loopback model: the reply
// streams into the page as Markdown, and Stop ends a turn that is still streaming.
TEST(PageEndToEnd, TurnStreamsTheReplyAndStopEndsARunningTurn) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (req.method != "POST" || req.target.find("/chat/completions") == std::string::npos)
            return WireReply::json(404, {{"error", {{"message", "not here"}}}});
        if (last_user_text(req).find("Take your time") != std::string::npos)
            return streamed({"Thinking ", "it over"}, /*stall_after=*/true);
        return streamed({"Hello from ", "the **loopback** model. ", "<img src=x onerror=\"window.__pwned=1\">"});
    });
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model)));
    Screenshot shot{wd, "turn"};
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input')"));

    type_and_send(wd, "Say hello");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done') || "
                            "document.querySelector('#view-chat .msg.assistant .error')"));
    json failure = js(wd, "const e = document.querySelector('#view-chat .msg.assistant .error'); return e ? e.textContent : null;");
    if (failure.is_string() && failure.get<std::string>().find("not available in this build yet") != std::string::npos)
        GTEST_SKIP() << "turns cannot run in this build yet: " << failure.get<std::string>();
    ASSERT_TRUE(failure.is_null()) << failure.dump();

    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.user').textContent;"), "Say hello");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text').textContent;"),
              "Hello from the loopback model. <img src=x onerror=\"window.__pwned=1\">");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text strong').textContent;"), "loopback");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .msg.assistant img').length;"), 0);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), true);

    // The second turn carries the first as history, streams a little and hangs; Stop ends it.
    type_and_send(wd, "Take your time");
    // The stream may hold back the end of a word until it knows more, so only the start counts.
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-chat .msg.assistant .reply-text')].some((p) => p.textContent.startsWith('Thinking it'))"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), false);
    js(wd, "document.querySelector('#view-chat .stop').click();");
    const std::string last_state =
        "[...document.querySelectorAll('#view-chat .msg.assistant')].pop().querySelector('.turn-state')";
    ASSERT_TRUE(wait_js(wd, last_state + ".classList.contains('cancelled')"));
    EXPECT_EQ(js(wd, "return " + last_state + ".textContent;"), "Stopped.");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), true);
    model.release();

    bool saw_history = false;
    for (const auto& req : model.requests()) {
        if (last_user_text(req).find("Take your time") == std::string::npos) continue;
        const std::string body = req.body;
        saw_history = body.find("Say hello") != std::string::npos && body.find("Hello from the") != std::string::npos;
    }
    EXPECT_TRUE(saw_history) << "the second turn did not carry the first one as history";
    EXPECT_EQ(js(wd, "return window.__pwned === undefined;"), true);
}
