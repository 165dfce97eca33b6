// End to end through the real page, what the chat shows around a turn: a busy provider's
// retries, a failed turn's advice and Try again, the model line, diagrams in the reply, and
// the keyboard of the composer and the dialogs.
#include "agent/events/agent_event.hpp"
#include "app/page_session.hpp"
#include "app/page_end_to_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace brind::page_testing;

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
