// End to end through the real page: WebKitWebDriver starts the real program, and the tests
// work the page as a user would (type, click, press Escape) while a loopback server plays
// the model. Each test leaves a screenshot of the window in the build folder.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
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
