// End to end through the real page: WebKitWebDriver starts the real program, and the tests
// work the page as a user would (type, click, press Escape) while a loopback server plays
// the model. Each test leaves a screenshot of the window in the build folder.
#include "agent/events/agent_event.hpp"
#include "app/page_session.hpp"
#include "app/private_bus.hpp"
#include "app/page_end_to_end.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "platform/dbus.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace brind::page_testing;

// The renderer of model text builds elements itself: markup in the text stays text, only
// web and mail addresses become links, and half-streamed blocks still render.
TEST_F(PageEndToEnd, MarkdownOfModelTextBuildsOnlySafeElements) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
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
        // Bare addresses are links, without the punctuation that ends the sentence round them.
        json::array({"See https://x.com/loopuser/status/12345 and https://youtu.be/abcdef.",
                     "<p>See <a class=\"md-link\" data-url=\"https://x.com/loopuser/status/12345\" role=\"link\" tabindex=\"0\" "
                     "title=\"https://x.com/loopuser/status/12345\">https://x.com/loopuser/status/12345</a> and "
                     "<a class=\"md-link\" data-url=\"https://youtu.be/abcdef\" role=\"link\" tabindex=\"0\" "
                     "title=\"https://youtu.be/abcdef\">https://youtu.be/abcdef</a>.</p>"}),
        json::array({"(http://localhost:5173/a_(b)), xhttps://no.test `https://code.test`",
                     "<p>(<a class=\"md-link\" data-url=\"http://localhost:5173/a_(b)\" role=\"link\" tabindex=\"0\" "
                     "title=\"http://localhost:5173/a_(b)\">http://localhost:5173/a_(b)</a>), xhttps://no.test "
                     "<code>https://code.test</code></p>"}),
        json::array({"[https://shown.test](https://target.test) https://x.test/\"onmouseover=\"x",
                     "<p><a class=\"md-link\" data-url=\"https://target.test\" role=\"link\" tabindex=\"0\" "
                     "title=\"https://target.test\">https://shown.test</a> <a class=\"md-link\" data-url=\"https://x.test/\" "
                     "role=\"link\" tabindex=\"0\" title=\"https://x.test/\">https://x.test/</a>\"onmouseover=\"x</p>"}),
    });
    json out = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./shared/markdown.js').then((m) => {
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

// A real turn opens the motion kit's default track in a build that names no kit-media server:
// the copy that came with the program is saved into the project, digest and all, and the model
// is told where it is.
TEST_F(PageEndToEnd, ATurnSavesTheKitsDefaultTrackFromTheProgramsOwnCopy) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0)
            return tool_call_reply("call_track", "use_skill", {{"name", "motion-video"}, {"file", "music/funk-parade.mp3"}});
        return streamed({"The track is in the project."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    brind::testing::TempDir project("brind-page-kit-track");
    ASSERT_TRUE(open_code_project(wd, project.path()).is_string());
    type_and_send(wd, "Put the film's music in", "code");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => "
                            "p.textContent.startsWith('The track is in the project'))"));
    const auto track = project.path() / "video/music/funk-parade.mp3";
    std::string expected;
    for (const auto& row : brind::knowledge::builtin_catalogue().media)
        if (row.path == "music/funk-parade.mp3") expected = row.sha256;
    EXPECT_EQ(brind::digest::sha256_hex(brind::files::read_file(track).value_or("")), expected);
    std::string last;
    for (const auto& r : model.requests())
        if (is_chat_call(r)) last = r.body;
    std::string result;
    const json sent = json::parse(last);
    for (const auto& m : sent.at("messages"))
        if (m.value("role", "") == "tool") result = m.dump();
    EXPECT_NE(result.find(track.string()), std::string::npos) << result;
    EXPECT_EQ(result.find("could not download"), std::string::npos) << result;
}

// A tool call waiting for approval shows the dialog; requests queue, Escape denies, the
// remember choice appears only when offered, and each answer leaves a line in the chat.
// Questions from the agent show their options as text and can be answered.
TEST_F(PageEndToEnd, ApprovalDialogAndQuestionsFromAgentEvents) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "approval"};
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    const std::string session = chat_session(wd);

    const std::string hostile = "<b id=\"injected\">rm -rf build</b>";
    emit_agent_event(wd, {{"kind", "confirm"}, {"sessionId", session}, {"id", "confirm-901"}, {"tool", "run_command"},
                          {"title", "Run a command"}, {"target", hostile}, {"remember", true}});
    emit_agent_event(wd, {{"kind", "confirm"}, {"sessionId", session}, {"id", "confirm-902"}, {"tool", "write_file"},
                          {"title", "Write a file"}, {"target", "notes.txt"}, {"remember", false}});
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('confirm-overlay').hidden"));
    const std::string buttons = "return [...document.querySelectorAll('#confirm-dialog button')].map((b) => b.textContent);";
    EXPECT_EQ(js(wd, "return document.getElementById('confirm-heading').textContent;"), "Allow this step?");
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-title').textContent;"), "Run a command");
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-target').textContent;"), hostile);
    EXPECT_EQ(js(wd, "return document.getElementById('injected') === null;"), true);
    EXPECT_EQ(js(wd, buttons), json({"Allow once", "Always allow in this chat", "Deny"}));

    // Escape denies the first request once the dialog takes input, and brings up the second,
    // which offers no remembering.
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    js(wd, "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#confirm-dialog .confirm-title').textContent === 'Write a file'"));
    EXPECT_EQ(js(wd, buttons), json({"Allow once", "Deny"}));
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    js(wd, "document.querySelector('#confirm-dialog [data-answer=once]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('confirm-overlay').hidden"));

    const std::string decisions =
        "return [...document.querySelectorAll('#view-chat .line.decision')].map((l) => l.textContent);";
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .line.decision').length === 2"));
    json lines = js(wd, decisions);
    EXPECT_TRUE(lines[0].get<std::string>().starts_with("Denied: Run a command: " + hostile)) << lines.dump();
    EXPECT_TRUE(lines[1].get<std::string>().starts_with("Allowed once: Write a file: notes.txt")) << lines.dump();
    // Nobody waits for these made-up ids, and the lines say so.
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .error').length;"), 0);
    for (const auto& line : lines)
        EXPECT_TRUE(line.get<std::string>().ends_with(" (the step was no longer waiting)")) << lines.dump();

    // A question set: options as text, one chosen, sent.
    emit_agent_event(wd, {{"kind", "ask"}, {"sessionId", session}, {"id", "ask-901"},
                          {"questions", json::array({{{"header", nullptr}, {"question", "Which colour?"}, {"why", nullptr},
                                                      {"options", json::array({{{"label", "<i>Blue</i>"}, {"description", nullptr}, {"recommended", true},
                                                                                {"preview", {{"kind", "colors"}, {"colors", {"#00f", "red;x"}}}}},
                                                                               {{"label", "Green"}, {"description", "calm"}, {"recommended", false}}})},
                                                      {"multiSelect", false}}})},
                          {"mode", "chat"}, {"origin", nullptr}, {"rememberScope", "personal"}});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .ask[data-ask-id=\"ask-901\"]')"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('.ask .option-label')].map((o) => o.textContent);"),
              json({"<i>Blue</i>", "Green"}));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('.ask i').length + ':' + document.querySelectorAll('.ask .swatch').length;"), "0:1");
    js(wd, "document.querySelectorAll('.ask .option')[1].click(); document.querySelector('.ask [data-answer=send]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.ask .ask-done') || document.querySelector('.ask .error')"));
    EXPECT_EQ(js(wd, "const d = document.querySelector('.ask .ask-done'); return d ? d.textContent : document.querySelector('.ask .error').textContent;"),
              "You answered: Which colour? → Green (the question was no longer waiting)");
}

// The second click of a double click lands where the next request's buttons appear at once:
// a dialog takes no input for a moment, so that click answers nothing. On a machine loaded
// enough that the second click reaches the page only after that moment, answering the next
// request is right; the page's own click times tell which happened, and such a try is made
// again.
TEST_F(PageEndToEnd, DoubleClickAnswersOnlyTheRequestThatWasShown) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "double_click"};
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    const std::string session = chat_session(wd);
    js(wd, "window.__clickTimes = []; document.addEventListener('click', () => window.__clickTimes.push(performance.now()), true);");
    const std::string count = "document.querySelectorAll('#view-chat .line.decision').length";
    for (int attempt = 0;; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        const std::string first = "confirm-9" + std::to_string(attempt) + "1";
        const std::string second = "confirm-9" + std::to_string(attempt) + "2";
        const int before = js(wd, "return " + count + ";").get<int>();
        for (const std::string& id : {first, second})
            emit_agent_event(wd, {{"kind", "confirm"}, {"sessionId", session}, {"id", id}, {"tool", "run_command"},
                                  {"title", "Run a command"}, {"target", id}, {"remember", false}});
        ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
        js(wd, "window.__clickTimes = [];");
        json allow = wd.element("#confirm-dialog [data-answer=once]");
        ASSERT_TRUE(allow.is_object()) << allow.dump();
        ASSERT_TRUE(wd.double_click(allow));

        ASSERT_TRUE(wait_js(wd, count + " >= " + std::to_string(before + 1)));
        ASSERT_TRUE(wait_js(wd, "(" + k_dialog_takes_input + ") || " + count + " >= " + std::to_string(before + 2)));
        json lines = js(wd, "return [...document.querySelectorAll('#view-chat .line.decision')].map((l) => l.textContent);");
        ASSERT_GE(lines.size(), std::size_t(before + 1));
        EXPECT_TRUE(lines[before].get<std::string>().starts_with("Allowed once: Run a command: " + first)) << lines.dump();
        if (lines.size() == std::size_t(before + 1)) {
            EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-target').textContent;"), second);
            return;
        }
        // The second request was answered as well: only a click that came after the pause may do that.
        const json times = js(wd, "return window.__clickTimes;");
        ASSERT_EQ(times.size(), 2u) << times.dump();
        EXPECT_GE(times[1].get<double>() - times[0].get<double>(), 499.0) << "a click inside the pause answered";
        ASSERT_LT(attempt, 4) << "every double click came apart";
    }
}

// A message typed into the Chat side runs a turn against the loopback model: the reply
// streams into the page as Markdown, and Stop ends a turn that is still streaming.
TEST_F(PageEndToEnd, TurnStreamsTheReplyAndStopEndsARunningTurn) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (last_user_text(req).find("Take your time") != std::string::npos)
            return streamed({"Thinking ", "it over"}, /*stall_after=*/true);
        return streamed({"Hello from ", "the **loopback** model. ", "<img src=x onerror=\"window.__pwned=1\">"});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "turn"};

    type_and_send(wd, "Say hello");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done') || "
                            "document.querySelector('#view-chat .msg.assistant .error')"));
    json failure = js(wd, "const e = document.querySelector('#view-chat .msg.assistant .error'); return e ? e.textContent : null;");
    ASSERT_TRUE(failure.is_null()) << failure.dump();

    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.user').textContent;"), "Say hello");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text').textContent;"),
              "Hello from the loopback model. <img src=x onerror=\"window.__pwned=1\">");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text strong').textContent;"), "loopback");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .msg.assistant img').length;"), 0);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), true);
    // The working line ends with the time the turn took.
    EXPECT_EQ(js(wd, "return /^Done in \\d+ s$/.test(document.querySelector('#view-chat .msg.assistant .turn-state').textContent);"), true)
        << js(wd, "return document.querySelector('#view-chat .msg.assistant .turn-state').textContent;").dump();

    // The second turn carries the first as history, streams a little and hangs; while it runs
    // the line works and counts, and Stop ends it.
    type_and_send(wd, "Take your time");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Thinking it")));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), false);
    const std::string last_state =
        "[...document.querySelectorAll('#view-chat .msg.assistant')].pop().querySelector('.turn-state')";
    EXPECT_TRUE(wait_js(wd, last_state + ".querySelector('.spinner') && /^Working… [1-9]\\d* s/.test(" + last_state + ".textContent)"))
        << js(wd, "return " + last_state + ".textContent;").dump();
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, last_state + ".classList.contains('cancelled')"));
    EXPECT_EQ(js(wd, "return /^Stopped after [1-9]\\d* s\\.$/.test(" + last_state + ".textContent);"), true)
        << js(wd, "return " + last_state + ".textContent;").dump();
    EXPECT_EQ(js(wd, "return !!" + last_state + ".querySelector('.spinner');"), false);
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

namespace {

const std::string k_steer_text = "Also check the tests";

// The texts of the shown turn's parts, in order: "text:..." for reply text, "steer:..." for
// a steering bubble, "tool" for a tool card.
const std::string k_turn_parts = R"JS(
    const turn = [...document.querySelectorAll('#view-chat .msg.assistant')].pop();
    return [...turn.querySelector('.parts').children].map((p) =>
        p.classList.contains('reply-text') ? 'text:' + p.textContent
        : p.classList.contains('steer') ? 'steer:' + p.textContent
        : p.classList.contains('tool') ? 'tool' : p.className);
)JS";

}  // namespace

// Steering sent while a step streams waits below the turn and moves in between two steps:
// the streamed text is never cut apart, and the step after it starts a paragraph of its own.
TEST_F(PageEndToEnd, SteeringKeepsEachStepsTextWhole) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (req.body.find(k_steer_text) != std::string::npos) return streamed({"All ", "done."});
        // The first step stops mid-word until the test lets it go on, then calls a tool: the
        // turn goes on with a second step, which takes the steering in.
        return held_step_with_tool_call("Reading the fi", "les carefully.");
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "steering_text"};

    type_and_send(wd, "Start the job");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Reading the")));
    type_and_send(wd, k_steer_text);
    // The step goes on once the back end has queued the message for the next step.
    EXPECT_EQ(wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then(async (m) => {
            const chat = m.chats.get(arguments[0]);
            done(await Promise.all([...chat.pendingSteers.values()].map((s) => s.answer)));
        }, (e) => done(String(e)));
    )JS", {chat_session(wd)}), json({true}));
    model.release();
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done') && "
                            "[...document.querySelectorAll('#view-chat .reply-text')].some((p) => p.textContent.endsWith('done.'))"));
    EXPECT_EQ(js(wd, k_turn_parts), json({"text:Reading the files carefully.", "steer:" + k_steer_text, "text:All done."}));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .log > .msg.user').length;"), 1);
}

// A steering message whose answer is still on its way when the turn's end arrives may have
// been queued for the session: the page waits for every answer and sends on, as a new turn,
// only what the back end refused. Twenty-one messages make the queue refuse one of them.
TEST_F(PageEndToEnd, SteeringInFlightAtTheEndOfATurnIsSentOnOnlyWhenRefused) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (last_user_text(req) != "Start the long job") return streamed({"All ", "done."});
        return held_step_with_tool_call("Working", "");
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "steering_answers"};

    type_and_send(wd, "Start the long job");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    // The turn's end reaches the page before any of the answers: the messages are sent and
    // the end is delivered in one go.
    js(wd, R"JS(
        const input = document.querySelector('#view-chat .composer-input');
        for (let i = 1; i <= 21; i++) {
            input.value = 'steer ' + i;
            input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        }
        window.__brind.__emit('agent-event', { kind: 'completed', sessionId: arguments[0], summary: '', partial: false });
    )JS", {chat_session(wd)});
    // Every answer has come (the refused message is sent on as a new turn) before the
    // running step ends and its next step takes the queued ones in.
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .log > .msg.user').length === 2"));
    model.release();

    // Twenty are taken into the running turn; the refused one starts the next turn alone.
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .msg.user.steer:not(.pending)').length === 20 && "
                            "document.querySelectorAll('#view-chat .log > .msg.user').length === 2"));
    json taken = js(wd, "return [...document.querySelectorAll('#view-chat .msg.user.steer:not(.pending)')].map((b) => b.textContent);");
    json resent = js(wd, "return [...document.querySelectorAll('#view-chat .log > .msg.user')].pop().textContent;");
    std::set<std::string> seen(taken.begin(), taken.end());
    ASSERT_TRUE(resent.is_string()) << resent.dump();
    EXPECT_FALSE(seen.contains(resent.get<std::string>())) << resent.dump();
    seen.insert(resent.get<std::string>());
    std::set<std::string> all;
    for (int i = 1; i <= 21; ++i) all.insert("steer " + std::to_string(i));
    EXPECT_EQ(seen, all) << "taken: " << taken.dump() << " resent: " << resent.dump();
}

// While a turn runs it shows how long; when the provider sends nothing for a while, the line
// says for how long, counting up, until the next event of the turn.
TEST_F(PageEndToEnd, QuietProviderIsShownUntilTheNextEvent) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Thinking "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "quiet_provider"};
    // The page's quiet limit, shortened for the test.
    ASSERT_EQ(wd.execute_async("const done = arguments[arguments.length - 1];"
                               "import('./chat/turn.js').then((m) => { m.turnTimings.quietMs = 1500; done(true); }, (e) => done(String(e)));"),
              true);

    type_and_send(wd, "Take your time");
    const std::string quiet = "(document.querySelector('#view-chat .msg.assistant .turn-quiet') || {}).textContent";
    const std::string quiet_seconds = "Number((/^no answer from the provider for (\\d+) s$/.exec(" + quiet + ") || [])[1])";
    ASSERT_TRUE(wait_js(wd, quiet_seconds + " >= 1"));
    json first = js(wd, "return " + quiet_seconds + ";");
    ASSERT_TRUE(wait_js(wd, quiet_seconds + " > " + first.dump()));
    EXPECT_EQ(js(wd, "return /^Working… \\d+ s/.test(document.querySelector('#view-chat .msg.assistant .turn-state').textContent);"), true);

    // The event and the read in one script: on a slow machine the page's next tick could
    // otherwise show the line again, counting from the event, before a second call read it.
    const json notice = {{"kind", "notice"}, {"sessionId", chat_session(wd)}, {"text", "Still on it."}};
    EXPECT_EQ(js(wd, "window.__brind.__emit('agent-event', arguments[0]); return " + quiet + ";", {notice}), "");
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.cancelled')"));
    model.release();
}

// The page reads events as the back end writes them: each kind's own keys bring its text to
// its place in the running turn (a helper's card, its tool, its cut text, the turn's lines).
TEST_F(PageEndToEnd, EventsAsTheBackEndWritesThemReachTheirPlaceInTheTurn) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Looking "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "backend_events"};
    type_and_send(wd, "Look around");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Looking")));

    using brind::agent::AgentEvent;
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) {
        emit_backend_event(wd, session, std::move(body));
    };
    send(AgentEvent::SubagentStart{"sub-1", "scout", "look around", 1, std::nullopt});
    send(AgentEvent::ToolCall{"c1", "read_file", json{{"path", "a.txt"}}, 1, "sub-1"});
    send(AgentEvent::AssistantChunk{"Found a.txt", "sub-1"});
    send(AgentEvent::StreamDiscarded{"sub-1", 4, 0, false});
    send(AgentEvent::SubagentEnd{"sub-1", true, "Looked around", 1, std::nullopt, 3, {"read_file"}});
    send(AgentEvent::KeyRejected{"openai", "abc123", "bad key"});
    send(AgentEvent::Reconnecting{2, 4000, "rate limited"});

    const std::string helper = "document.querySelector('#view-chat [data-subagent-id=\"sub-1\"]')";
    ASSERT_TRUE(wait_js(wd, helper));
    EXPECT_EQ(js(wd, "return !!" + helper + ".querySelector(':scope > .parts > [data-tool-id=\"c1\"]');"), true);
    EXPECT_TRUE(wait_js(wd, helper + ".querySelector(':scope > .parts > .reply-text').textContent === 'Found a'"))
        << js(wd, "return " + helper + ".textContent;").dump();
    EXPECT_EQ(js(wd, "return " + helper + ".querySelector(':scope > summary .tool-status').textContent;"),
              "done, 3 tool calls");
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .msg.assistant > .parts > .line')].map((l) => l.textContent);"),
              json({"openai refused the key ending in abc123: bad key", "Reconnecting (attempt 2, in 4 s): rate limited"}));

    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.cancelled')"));
    model.release();
}

// The back end reloads a page that stops answering and names the chat it showed: the page
// comes back with that chat's messages and history, and a turn that still runs goes on in it.
TEST_F(PageEndToEnd, ChatComesBackAfterTheWatchdogReloadsThePage) {
    // Its own program: it starts with a short watchdog limit on the command line.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (last_user_text(req) == "Take your time") return streamed({"Thinking ", "it over"}, /*stall_after=*/true);
        return streamed({"Hello from ", "the **loopback** model."});
    });
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    // 3 s of silence counts as a frozen page here.
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model, {"--watchdog-stale-ms=3000"}));
    Screenshot shot{wd, "recovered"};

    type_and_send(wd, "Say hello");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done')"));
    type_and_send(wd, "Take your time");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Thinking it")));
    const std::string session = chat_session(wd);
    ASSERT_TRUE(wait_js(wd, "(sessionStorage.getItem('brind.chat.' + arguments[0]) || '').includes('Thinking it')", {session}));

    // The page's script stops answering for longer than the watchdog waits for a beat (3 s
    // of silence, seen within one 2 s tick, as 15 s are by default), and ends before a second
    // reaction (8 s after the first) is due.
    js(wd, "window.__before_reload = true;"
           "setTimeout(() => { const end = Date.now() + 9000; while (Date.now() < end) {} }, 50);");
    ASSERT_TRUE(WebDriver::wait_until(
        [&] {
            return js(wd, "return window.__before_reload === undefined && "
                          "!!document.querySelector('#view-chat .chat-host[data-session]');") == true;
        },
        std::chrono::seconds(90)))
        << "the page was not reloaded";

    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host').dataset.session === arguments[0]", {session}));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .log > .msg.user')].map((m) => m.textContent);"),
              json({"Say hello", "Take your time"}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .reply-text strong')"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text').textContent;"),
              "Hello from the loopback model.");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), false);

    // The restored turn still belongs to the running one: Stop ends it there.
    js(wd, "document.querySelector('#view-chat .stop').click();");
    const std::string last_state = "[...document.querySelectorAll('#view-chat .msg.assistant')].pop().querySelector('.turn-state')";
    ASSERT_TRUE(wait_js(wd, last_state + ".classList.contains('cancelled')"));
    model.release();

    // The next turn carries the restored history.
    type_and_send(wd, "Once more");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .msg.assistant .turn-state.done').length === 2"));
    bool saw_history = false;
    std::string bodies;
    for (const auto& req : model.requests())
        if (last_user_text(req) == "Once more") {
            saw_history = req.body.find("Say hello") != std::string::npos && req.body.find("Hello from the") != std::string::npos;
            bodies += req.body.substr(0, 4000) + "\n";
        }
    EXPECT_TRUE(saw_history) << "the turn after the reload did not carry the chat's history; it asked:\n" << bodies;
}

// Without a tray nothing could bring a hidden window back: closing it closes it, and a copy
// started for the tray shows its window anyway. With a tray, closing hides the window and
// the tray start keeps it hidden.
TEST_F(PageEndToEnd, ClosingHidesTheWindowOnlyWhenATrayCanBringItBack) {
    // Its own program: closing the window may end the program.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    json tray = wd.invoke("tray_available");
    const bool has_tray = tray["ok"] == true && tray["value"] == true;
    ASSERT_TRUE(wait_js(wd, "document.visibilityState === 'visible'"));

    js(wd, "window.__brind.__emit('window-close-requested', { label: 'main' });");
    if (has_tray) {
        EXPECT_TRUE(wait_js(wd, "document.visibilityState === 'hidden'"));
    } else {
        EXPECT_TRUE(WebDriver::wait_until([&] { return wd.get("/title").is_null(); })) << "the window is still open";
    }
}

TEST_F(PageEndToEnd, StartedForTheTrayShowsTheWindowWhenThereIsNoTray) {
    // Its own program: it is started for the tray (--tray).
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE, {"--tray"}));
    json tray = wd.invoke("tray_available");
    const bool has_tray = tray["ok"] == true && tray["value"] == true;
    // Without a tray to bring it back, a tray start does not count as one.
    ASSERT_EQ(wd.invoke("started_in_tray"), (json{{"ok", true}, {"value", has_tray}}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    ASSERT_TRUE(wait_js(wd, k_started));
    if (has_tray) {
        EXPECT_EQ(js(wd, "return document.visibilityState;"), "hidden");
    } else {
        EXPECT_TRUE(wait_js(wd, "document.visibilityState === 'visible'"));
    }
}

// A settings file that cannot be read is kept aside and the start says so: the page shows
// the back end's start-up notice once, and not again after a reload.
TEST_F(PageEndToEnd, StartupNoticesAreShownOnce) {
    // Its own program: its first start reads a settings file that cannot be read.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, "http://127.0.0.1:9/v1", {.settings = "{\"provider\": "})));
    Screenshot shot{wd, "startup_notices"};
    const std::string toasts = "[...document.querySelectorAll('#notices .notice-toast span')].map((t) => t.textContent)";
    ASSERT_TRUE(wait_js(wd, toasts + ".some((t) => /settings/i.test(t))"));
    EXPECT_EQ(js(wd, "return " + toasts + ".length;"), 1) << js(wd, "return " + toasts + ";").dump();

    js(wd, "window.__before_reload = true; location.reload();");
    ASSERT_TRUE(wait_js(wd, "window.__before_reload === undefined && " + k_started));
    EXPECT_EQ(js(wd, "return " + toasts + ";"), json::array());
}


// Saving a key may wait for the keyring (an unlock prompt): the page says so beside the key
// field, and when the keyring fails the field keeps what was typed, for another try. The
// keyring here takes the name of the secret service and never answers, then leaves.
TEST_F(PageEndToEnd, SavingAKeyShowsTheKeyringWaitAndKeepsTheKeyWhenItFails) {
    // Its own program: it runs on a session bus of the test's own.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-e2e");
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, "http://127.0.0.1:9/v1", {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}})));
    Screenshot shot{wd, "keyring_wait"};
    ASSERT_TRUE(wait_js(wd, k_started));

    auto keyring = brind::dbus::Connection::open_address(bus.address());
    ASSERT_TRUE(keyring) << keyring.error().long_form();
    auto request = brind::dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                     "RequestName");
    brind::dbus::Writer w(request);
    w.string("org.freedesktop.secrets").uint32(4);  // do not queue
    ASSERT_TRUE((*keyring)->call(request, w)) << "could not take the secret service's name";

    const std::string key = "sk-loop-0123456789abcdef";
    js(wd, R"JS(
        document.getElementById('tab-settings').click();
        document.getElementById('settings-key').value = arguments[0];
        document.getElementById('settings-save-key').click();
    )JS", {key});
    auto asked = (*keyring)->wait_for([](const brind::dbus::Message& m) { return m.interface().starts_with("org.freedesktop.Secret"); },
                                      std::chrono::seconds(30));
    ASSERT_TRUE(asked && asked->has_value()) << "the secret service was never asked";
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-key-wait').textContent === 'Waiting for the keyring…'"));
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key').value;"), key);

    // The keyring goes away without answering: the save fails.
    keyring->reset();
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.key-errors .error')"));
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key-wait').textContent;"), "");
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key').value;"), key);
    EXPECT_EQ(js(wd, "return document.getElementById('settings-save-key').disabled;"), false);
}

namespace {

// The texts of the chat side's notice lines, in order.
const std::string k_lines = "[...document.querySelectorAll('#view-chat .line')].map((l) => l.textContent)";

std::string request_model(const WireRequest& req) {
    try {
        return req.json().value("model", "");
    } catch (...) {
        return {};
    }
}

// The settings have reached the page (the approval select shows the stored level).
const std::string k_settings_loaded = "document.querySelector('#view-chat .composer-approval:not([disabled])')";

// Runs a settings command, then has the page read the settings again, as its settings
// screen does after a change.
void change_settings(WebDriver& wd, const std::string& command, const json& args) {
    json answer = wd.invoke(command, args);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(wd.execute_async("const done = arguments[arguments.length - 1];"
                               "import('./shared/settings.js').then((m) => m.loadSettings()).then(() => done(true), (e) => done(String(e)));"),
              true);
}

// Waits for the shown chat's `n`th finished turn.
std::string turns_done(int n) {
    return "document.querySelectorAll('#view-chat .msg.assistant .turn-state.done').length === " + std::to_string(n);
}

}  // namespace

// A provider that answers "busy" twice before it streams: each retry leaves its line in the
// turn, and the turn still ends with the reply. While a retry waits, the working line counts
// down to it and says which attempt comes, until the call goes on.
TEST_F(PageEndToEnd, RetriesOfABusyProviderAreShownWhileTheyWait) {
    WireServer model;
    std::atomic<int> calls{0};
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (last_user_text(req) == "Wait for it") return streamed({"Thinking "}, /*stall_after=*/true);
        switch (calls++) {
            case 0: return WireReply::json(429, {{"error", {{"message", "slow down"}}}}, {{"retry-after", "0"}});
            case 1: return WireReply::json(503, {{"error", {{"message", "overloaded for a moment"}}}}, {{"retry-after", "0"}});
            default: return streamed({"Made it ", "through."});
        }
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "retries"};

    type_and_send(wd, "Try hard");
    ASSERT_TRUE(wait_js(wd, turns_done(1) + " || document.querySelector('#view-chat .failure')"))
        << js(wd, "return document.querySelector('#view-chat .log').textContent;").dump();
    EXPECT_TRUE(wait_js(wd, reply_starts_with("Made it through.")));
    json lines = js(wd, "return " + k_lines + ";");
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    EXPECT_TRUE(lines[0].get<std::string>().starts_with("Reconnecting (attempt 1, in 0 s): ")) << lines.dump();
    EXPECT_NE(lines[0].get<std::string>().find("429"), std::string::npos) << lines.dump();
    EXPECT_TRUE(lines[1].get<std::string>().starts_with("Reconnecting (attempt 2, in 0 s): ")) << lines.dump();
    EXPECT_NE(lines[1].get<std::string>().find("503"), std::string::npos) << lines.dump();
    EXPECT_EQ(calls.load(), 3);

    // A wait of the back end's length, shown as it counts down; the next event ends it.
    type_and_send(wd, "Wait for it");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Thinking")));
    const std::string session = chat_session(wd);
    const std::string retry = "[...document.querySelectorAll('#view-chat .turn-retry')].pop().textContent";
    emit_backend_event(wd, session, brind::agent::AgentEvent::Reconnecting{3, 20000, "busy"});
    EXPECT_TRUE(wait_js(wd, "/^Reconnecting in (20|19|18) s \\(attempt 3: busy\\)$/.test(" + retry + ")"))
        << js(wd, "return " + retry + ";").dump();
    emit_agent_event(wd, {{"kind", "assistant_chunk"}, {"sessionId", session}, {"text", "again"}, {"parentId", nullptr}});
    EXPECT_EQ(js(wd, "return " + retry + ";"), "");
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .msg.assistant .turn-state.cancelled').length === 1"));
    model.release();
}

// A failed turn is one line: what went wrong, what to do, and the ways out as buttons that
// work; "Try again" sends the same message once more.
TEST_F(PageEndToEnd, AFailedTurnSaysWhatToDoAndTryAgainResends) {
    WireServer model;
    std::atomic<int> calls{0};
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        // A refused request is no passing failure: the turn ends at once.
        if (calls++ == 0) return WireReply::json(400, {{"error", {{"message", "bad request"}}}});
        return streamed({"Second time lucky."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "failure"};

    type_and_send(wd, "Please work");
    const std::string failure = "document.querySelector('#view-chat .failure')";
    ASSERT_TRUE(wait_js(wd, failure));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .turn-state').className;"), "turn-state error");
    EXPECT_EQ(js(wd, "return /^Failed after \\d+ s\\.$/.test(document.querySelector('#view-chat .msg.assistant .turn-state').textContent);"), true);
    json text = js(wd, "return " + failure + ".querySelector('.failure-text').textContent;");
    EXPECT_NE(text.get<std::string>().find("bad request"), std::string::npos) << text.dump();
    EXPECT_EQ(js(wd, "return [..." + failure + ".querySelectorAll('button')].map((b) => b.textContent);"),
              json({"Try again", "Open settings"}));

    js(wd, failure + ".querySelector('[data-way=retry]').click();");
    ASSERT_TRUE(wait_js(wd, turns_done(1)));
    EXPECT_EQ(js(wd, "return " + failure + ".querySelector('[data-way=retry]').disabled;"), true);
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .log > .msg.user')].map((m) => m.textContent);"),
              json({"Please work", "Please work"}));
    EXPECT_EQ(calls.load(), 2);

    js(wd, failure + ".querySelector('[data-way=settings]').click();");
    EXPECT_TRUE(wait_js(wd, "!document.getElementById('view-settings').hidden"));

    // The tests' session bus has no secret service: a provider whose key lives in the
    // keyring fails at once, and the line says what to do about it.
    js(wd, R"JS(
        document.getElementById('tab-chat').click();
        const select = document.querySelector('#view-chat select.provider');
        select.value = 'brindlemarsh';
        select.dispatchEvent(new Event('change'));
    )JS");
    type_and_send(wd, "Use the keyring");
    const std::string keyring_failure = "[...document.querySelectorAll('#view-chat .failure')][1]";
    ASSERT_TRUE(wait_js(wd, keyring_failure));
    EXPECT_EQ(js(wd, "return " + keyring_failure + ".querySelector('.failure-text').textContent;"),
              "Couldn't access platform secure storage: no secret service is running on the session bus. Keys are kept in "
              "the desktop's keyring: install a keyring that offers the Secret Service, and unlock it. Or choose a provider "
              "that needs no key, such as a model server on this computer, in Settings.");
    EXPECT_EQ(js(wd, "return [..." + keyring_failure + ".querySelectorAll('button')].map((b) => b.textContent);"),
              json({"Open settings", "Try again"}));

    // Each failure code offers its own ways out; a message that already says what to do
    // gets no second hint.
    const json cases = json::array({
        json::array({"key_refused", "OpenAI refused the key.", "OpenAI refused the key. Enter a working key for this provider in Settings.",
                     json({"Open settings"})}),
        json::array({"too_long", "Too long.", "Too long. Start a new chat, or pick a model that takes a longer conversation.",
                     json({"New chat", "Open settings"})}),
        json::array({"busy", "All AI accounts are busy right now - please try again in a few minutes.",
                     "All AI accounts are busy right now - please try again in a few minutes.", json({"Try again"})}),
        json::array({"provider_offline", "Local request failed: connection refused",
                     "Local request failed: connection refused Check that the provider's address is right and its server is "
                     "running, then try again.",
                     json({"Try again", "Open settings"})}),
        json::array({"no_such_code", "", "The turn failed.", json({"Try again", "Open settings"})}),
        // A turn that could not start at all.
        json::array({nullptr, "No model is chosen.", "No model is chosen.", json({"Open settings", "Try again"})}),
        // A keyring that refuses, whatever the code.
        json::array({"unknown", "Platform secure storage failure: the collection is locked",
                     "Platform secure storage failure: the collection is locked Or choose a provider that needs no key, such "
                     "as a model server on this computer, in Settings.",
                     json({"Open settings", "Try again"})}),
    });
    json shown = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/turn_errors.js').then((m) => {
            const ways = { retry: () => {}, settings: () => {}, newChat: () => {} };
            done(arguments[0].map(([code, message]) => {
                const line = m.failureLine(message, code, ways);
                return [line.querySelector('.failure-text').textContent, [...line.querySelectorAll('button')].map((b) => b.textContent)];
            }));
        }, (e) => done(String(e)));
    )JS", {cases});
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown[i], json({cases[i][2], cases[i][3]})) << "code: " << cases[i][0];
}

// The line under the message box names what the next turn runs with, and the request the
// provider gets says the same: the settings' provider and model while the picker says
// default, the picked provider with the settings' model, then a typed model, and a new
// choice in the settings once they change. The line fits a small window, and the approval
// select there saves the level.
TEST_F(PageEndToEnd, ModelLineFollowsThePickerAndTheSettings) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "model_line"};
    const std::string line = "document.querySelector('#view-chat .model-line').textContent";
    const auto sent_model = [&](const std::string& prompt) {
        for (const auto& req : model.requests())
            if (last_user_text(req) == prompt) return request_model(req);
        return std::string("(not sent)");
    };

    ASSERT_TRUE(wait_js(wd, line + " === 'Next turn: Loopback · loop-model (from Settings)'")) << js(wd, "return " + line + ";").dump();
    type_and_send(wd, "One");
    ASSERT_TRUE(wait_js(wd, turns_done(1)));
    EXPECT_EQ(sent_model("One"), "loop-model");

    js(wd, R"JS(
        const select = document.querySelector('#view-chat select.provider');
        select.value = 'custom-loop';
        select.dispatchEvent(new Event('change'));
    )JS");
    EXPECT_TRUE(wait_js(wd, line + " === 'Next turn: Loopback · loop-model (the model from Settings)'")) << js(wd, "return " + line + ";").dump();
    js(wd, R"JS(
        const input = document.querySelector('#view-chat input.model');
        input.value = 'picked-model';
        input.dispatchEvent(new Event('input'));
    )JS");
    EXPECT_EQ(js(wd, "return " + line + ";"), "Next turn: Loopback · picked-model");
    type_and_send(wd, "Two");
    ASSERT_TRUE(wait_js(wd, turns_done(2)));
    EXPECT_EQ(sent_model("Two"), "picked-model");

    // Back to the default, and the settings choose another model.
    js(wd, R"JS(
        const select = document.querySelector('#view-chat select.provider');
        select.value = '';
        select.dispatchEvent(new Event('change'));
    )JS");
    EXPECT_EQ(js(wd, "return " + line + ";"), "Next turn: Loopback · loop-model (from Settings)");
    ASSERT_NO_FATAL_FAILURE(
        change_settings(wd, "save_settings", {{"provider", "custom-loop"}, {"model", "settings-model"}, {"maxIterations", 500}}));
    EXPECT_TRUE(wait_js(wd, line + " === 'Next turn: Loopback · settings-model (from Settings)'")) << js(wd, "return " + line + ";").dump();
    type_and_send(wd, "Three");
    ASSERT_TRUE(wait_js(wd, turns_done(3)));
    EXPECT_EQ(sent_model("Three"), "settings-model");

    // At 800 by 600, and at the smallest size the window takes, no side is wider than the
    // window and the approval menu at the end of the line is inside it.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{800, 600}, {320, 240}}) {
        ASSERT_TRUE(wd.set_window_size(width, height));
        if (width == 800) ASSERT_TRUE(wait_js(wd, "innerWidth === 800")) << js(wd, "return innerWidth;").dump();
        for (const std::string side : {"chat", "code"}) {
            const json fit = wd.execute_async(R"JS(
                const done = arguments[arguments.length - 1];
                import('./chat/sessions.js').then((m) => {
                    m.showSide(arguments[0]);
                    requestAnimationFrame(() => {
                        const menu = document.querySelector('#view-' + arguments[0] + ' select.composer-approval').getBoundingClientRect();
                        done({ window: innerWidth, page: document.documentElement.scrollWidth,
                               menuInside: menu.left >= 0 && menu.right <= innerWidth && menu.bottom <= innerHeight });
                    });
                }, (e) => done(String(e)));
            )JS", {side});
            EXPECT_EQ(fit["page"], fit["window"]) << side << " at " << width << ": " << fit.dump();
            EXPECT_EQ(fit["menuInside"], true) << side << " at " << width << ": " << fit.dump();
        }
    }
    js(wd, "document.getElementById('tab-chat').click();");

    // The approval level: the stored one is shown, a new one is saved when chosen.
    const std::string approval = "document.querySelector('#view-chat select.composer-approval')";
    EXPECT_EQ(js(wd, "return " + approval + ".value;"), "full");
    js(wd, "const s = " + approval + "; s.value = 'ask'; s.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(WebDriver::wait_until([&] { return wd.invoke("get_settings")["value"].value("approval", "") == "ask"; }));
    EXPECT_TRUE(wait_js(wd, "!" + approval + ".disabled && " + approval + ".value === 'ask'"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code select.composer-approval').value;"), "ask");

    // A save that cannot be written shows its error there and the select keeps the stored
    // level (a folder where the settings file goes cannot be replaced by the new file).
    const auto settings_file = wd.home() / "data" / "com.tessevarn.brindlemarsh" / "settings.json";
    ASSERT_TRUE(std::filesystem::exists(settings_file));
    std::filesystem::rename(settings_file, settings_file.string() + ".kept");
    std::filesystem::create_directories(settings_file / "blocker");
    js(wd, "const s = " + approval + "; s.value = 'auto'; s.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(wait_js(wd, "document.querySelector('#view-chat .approval-error .error')"));
    EXPECT_TRUE(wait_js(wd, "!" + approval + ".disabled && " + approval + ".value === 'ask'"));
    EXPECT_EQ(wd.invoke("get_settings")["value"].value("approval", ""), "ask");
}

// With the diagrams setting on, a finished mermaid block of a reply is drawn by the
// vendored library, under the page's content security policy and without the network; a
// block whose labels hold markup adds no script, handler or link to the page.
TEST_F(PageEndToEnd, MermaidBlocksAreDrawnWhileDiagramsAreOn) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (last_user_text(req) == "Hostile")
            return streamed({"```mermaid\ngraph TD\n",
                             "  A[\"<script>window.__pwned=1</script>\"] --> B[\"<img src=x onerror=window.__pwned=2>\"]\n",
                             "  click A \"javascript:window.__pwned=3\"\n```\n"});
        return streamed({"Here:\n\n```mermaid\n", "graph TD\n  A[Start] --> B[", "Finish]\n", "```\n"});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "diagrams"};
    js(wd, "window.__violations = [];"
           "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));");
    ASSERT_TRUE(wait_js(wd, k_settings_loaded));

    type_and_send(wd, "Hostile");
    const std::string first = "document.querySelectorAll('#view-chat .msg.assistant')[0]";
    ASSERT_TRUE(wait_js(wd, first + " && " + first + ".querySelector('.md-diagram.drawn, .md-diagram.failed')"));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .log script, #view-chat .log [onerror], #view-chat .log [onclick]').length;"), 0);
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .log *')].filter((e) => [...e.attributes].some("
                     "(a) => /href$/i.test(a.name) && !a.value.startsWith('#'))).length;"), 0);
    EXPECT_EQ(js(wd, "return document.querySelectorAll('script:not([src])').length;"), 0);

    // What joins the page of a drawing is checked once more, whatever the library answered.
    json cleaned = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./shared/diagrams.js').then((m) => {
            const svg = m.cleanDrawing('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=4">' +
                '<script>window.__pwned=5</script><a href="javascript:window.__pwned=6"><text onclick="window.__pwned=7">t</text></a>' +
                '<use href="#marker"/><foreignObject><div><img src="x" onerror="window.__pwned=8"><iframe src="https://example.test/"></iframe></div></foreignObject></svg>');
            document.querySelector('#view-chat .log').appendChild(svg);
            setTimeout(() => done([svg.outerHTML, m.cleanDrawing('<div>no drawing</div>')]), 300);
        }, (e) => done(String(e)));
    )JS");
    ASSERT_TRUE(cleaned.is_array()) << cleaned.dump();
    EXPECT_EQ(cleaned[0], "<svg xmlns=\"http://www.w3.org/2000/svg\"><a><text>t</text></a><use href=\"#marker\"></use>"
                          "<foreignObject><div><img></div></foreignObject></svg>");
    EXPECT_TRUE(cleaned[1].is_null()) << cleaned.dump();

    type_and_send(wd, "Draw");
    const std::string second = "document.querySelectorAll('#view-chat .msg.assistant')[1]";
    ASSERT_TRUE(wait_js(wd, second + " && (" + second + ".querySelector('.md-diagram.drawn > svg') || " + second + ".querySelector('.diagram-error'))"))
        << js(wd, "return " + second + ".textContent;").dump();
    json drawn = js(wd, "const svg = " + second + ".querySelector('.md-diagram > svg');"
                        "return [svg.getAttribute('aria-roledescription'), svg.textContent.includes('Start') && svg.textContent.includes('Finish'),"
                        " " + second + ".querySelector('.diagram-source code').dataset.lang];");
    EXPECT_EQ(drawn, json({"flowchart-v2", true, "mermaid"}));
    EXPECT_EQ(js(wd, "return window.__pwned === undefined;"), true);
    EXPECT_EQ(js(wd, "return window.__violations;"), json::array());
}

// With the setting off, mermaid blocks are code; switched on, the reply already shown is
// drawn, and switched off again it goes back to code.
TEST_F(PageEndToEnd, MermaidBlocksStayCodeWhileDiagramsAreOff) {
    // Its own program: it starts with diagrams off in its settings file.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"```mermaid\nsequenceDiagram\n", "  Alice->>Bob: Hi\n```\n"}); });
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"),
                                                   {.settings = json{{"provider", "custom-loop"}, {"model", "loop-model"}, {"permission", "full"},
                                                                     {"approval", "full"}, {"settingsVersion", 4},
                                                                     {"diagrams", false}}
                                                                    .dump()})));
    Screenshot shot{wd, "diagrams_off"};
    ASSERT_TRUE(wait_js(wd, k_settings_loaded));
    const auto switch_diagrams = [&](bool on) { change_settings(wd, "set_diagrams", {{"on", on}}); };
    const std::string code = "document.querySelector('#view-chat .reply-text > pre.md-code > code[data-lang=mermaid]')";

    type_and_send(wd, "Draw");
    ASSERT_TRUE(wait_js(wd, turns_done(1) + " && " + code));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .md-diagram, #view-chat .reply-text svg').length;"), 0);

    ASSERT_NO_FATAL_FAILURE(switch_diagrams(true));
    EXPECT_TRUE(wait_js(wd, "document.querySelector('#view-chat .md-diagram.drawn > svg[aria-roledescription=sequence]')"))
        << js(wd, "return document.querySelector('#view-chat .reply-text').textContent;").dump();
    ASSERT_NO_FATAL_FAILURE(switch_diagrams(false));
    EXPECT_TRUE(wait_js(wd, "!document.querySelector('#view-chat .md-diagram') && " + code));
}


// With the keyboard alone: Shift+Enter breaks the line and Enter sends; Tab walks the chat
// screen's controls in the order they are read, each with a visible focus ring; Escape
// denies a waiting approval.
TEST_F(PageEndToEnd, KeyboardSendsBreaksLinesWalksTheControlsAndDenies) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Got it."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "keyboard"};
    ASSERT_TRUE(wait_js(wd, k_started));

    js(wd, "document.querySelector('#view-chat .composer-input').focus();");
    json keys = typed("Hello");
    for (const auto& a : key_press(k_enter, k_shift)) keys.push_back(a);
    for (const auto& a : typed("world")) keys.push_back(a);
    ASSERT_TRUE(wd.key_actions(keys));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .composer-input').value;"), "Hello\nworld");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .msg.user').length;"), 0);
    ASSERT_TRUE(wd.key_actions(key_press(k_enter)));
    ASSERT_TRUE(wait_js(wd, turns_done(1)));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.user').textContent;"), "Hello\nworld");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .composer-input').value;"), "");
    bool sent = false;
    for (const auto& req : model.requests()) sent = sent || last_user_text(req) == "Hello\nworld";
    EXPECT_TRUE(sent);

    // The stored chats list redraws once the turn is saved; walking before that would race it.
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-chat [data-action=\"delete-all-chats\"]')].some((b) => !b.disabled)"));
    js(wd, "document.getElementById('tab-chat').focus();");
    json walked = json::array();
    for (int i = 0; i < 22; ++i) {
        ASSERT_TRUE(wd.key_actions(key_press(k_tab)));
        walked.push_back(focused(wd));
    }
    // The stored chats list comes first, as it is drawn left of the conversation. The turn
    // changed no file, so no undo button stands under it. The row under the message holds the
    // approval level, then the message's tools and Send. The chat's column is narrow enough
    // that New chat is folded into More, and Improve is off on the loopback provider, the
    // user's own.
    EXPECT_EQ(walked, json({"tab-code", "tab-terminal", "tab-battle", "tab-settings", "Delete all", "Search chats", "New group", "Hello", "Rename: Hello", "Fork: Hello",
                            "Pin: Hello", "Archive: Hello", "Delete: Hello", "Provider", "More", "Conversation",
                            "Save as", "Message", "Approval level", "Dictate", "Send", "Attach"}));

    emit_agent_event(wd, {{"kind", "confirm"}, {"sessionId", chat_session(wd)}, {"id", "confirm-931"}, {"tool", "run_command"},
                          {"title", "Run a command"}, {"target", "make"}, {"remember", false}});
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('confirm-overlay').hidden"));
    // The keyboard is back where it was before the dialog.
    EXPECT_EQ(focused(wd), "Attach");
    EXPECT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-chat .line.decision')].some((l) => l.textContent.startsWith('Denied: Run a command: make'))"));
}
