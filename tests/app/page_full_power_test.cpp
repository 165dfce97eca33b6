// The full-power card of the code side: a top-level request_full_power call opens it with the
// call's reason; its button turns full power on and, once that worked, a message on the same
// chat repeats the user's last request; a switch that fails shows its error on the card and
// sends nothing; a helper's request or a chat-side one opens nothing.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "desktop/control/engagement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp) unless they say why they cannot.
class PageFullPower : public SharedPageTest {};
namespace fs = std::filesystem;
using brind::agent::AgentEvent;

namespace {

const std::string k_card = "document.querySelector('#view-code .full-power')";
const std::string k_card_open = "(" + k_card + " && !" + k_card + ".hidden)";
const std::string k_carry_on_prefix = "Full power is on now.";

// The last code-side turn has ended.
const std::string k_code_turn_done =
    "(() => { const t = [...document.querySelectorAll('#view-code .msg.assistant .turn-state')].pop();"
    " return t && !t.closest('[data-live]'); })()";

json card_view(WebDriver& wd) {
    return js(wd, "const c = " + k_card + "; if (!c || c.hidden) return null; return {"
                  "reason: c.querySelector('.full-power-reason').textContent,"
                  "error: c.querySelector('.full-power-error').textContent,"
                  "markup: c.querySelectorAll('.full-power-reason *').length };");
}

// The model calls the program made (the provider's model list aside).
std::vector<WireRequest> completions(const WireServer& model) {
    std::vector<WireRequest> out;
    for (auto& r : model.requests())
        if (is_chat_call(r)) out.push_back(std::move(r));
    return out;
}

// The model asks for full power, then says so in a sentence; a message that says full power
// is on gets an answer of its own.
void script_full_power_request(WireServer& model, const std::string& reason) {
    model.on_request([reason](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (last_user_text(req).starts_with(k_carry_on_prefix)) return streamed({"Carrying on ", "with it."});
        if (tool_messages(req) == 0) return tool_call_reply("call_fp", "request_full_power", {{"reason", reason}});
        return streamed({"This needs full power, as it happens outside the software. ", "Once it is on, the work goes on by itself."});
    });
}

// A code-side turn of the scripted model, up to its end with the card open.
void request_full_power(WebDriver& wd, const TempDir& dir, const std::string& prompt) {
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    json opened = open_code_project(wd, project);
    ASSERT_TRUE(opened.is_string()) << opened.dump();
    type_and_send(wd, prompt, "code");
    ASSERT_TRUE(wait_js(wd, k_card_open));
    ASSERT_TRUE(wait_js(wd, k_code_turn_done));
}

}  // namespace

// The desktop cannot give control (the command answers status "error" with its note), so the
// switch fails: the note stands on the card next to the button, the card stays, and the model
// hears nothing more. The card's controls are reached from the keyboard, show their focus, and
// Escape closes it.
TEST_F(PageFullPower, RequestOpensTheCardAndAFailedSwitchSendsNothing) {
    WireServer model;
    script_full_power_request(model, "  Pay the bill on <b>the bank's</b> site\n in your own browser \n");
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    ASSERT_NO_FATAL_FAILURE(request_full_power(wd, dir, "Pay my electricity bill"));
    EXPECT_EQ(card_view(wd), json({{"reason", "Pay the bill on <b>the bank's</b> site\n in your own browser"},
                                   {"error", ""}, {"markup", 0}}));
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        proto.postMessage = function (m) {
            if (JSON.parse(m).cmd !== 'full_control_enable') return real.call(this, m);
            return Promise.resolve(JSON.stringify({ ok: true, value: {
                message: 'the X display could not be reached for computer control (Connection)', status: 'error' } }));
        };
    )JS");
    const std::size_t asked = completions(model).size();
    EXPECT_EQ(asked, 2u);

    js(wd, "document.querySelector('#view-code .composer-input').focus();");
    ASSERT_TRUE(wd.key_actions(key_press(k_tab, k_shift)));
    EXPECT_EQ(focused(wd), "Not now");
    ASSERT_TRUE(wd.key_actions(key_press(k_tab, k_shift)));
    EXPECT_EQ(focused(wd), "Turn on full power");
    ASSERT_TRUE(wd.key_actions(key_press(k_enter)));
    ASSERT_TRUE(wait_js(wd, k_card + ".querySelector('.full-power-error').textContent !== ''"));
    EXPECT_EQ(card_view(wd)["error"], "the X display could not be reached for computer control (Connection)");
    EXPECT_EQ(js(wd, "return " + k_card + ".querySelector('[data-action=full-power-enable]').disabled;"), false);
    if (axe_missing().empty()) {
        EXPECT_EQ(axe_findings(wd, "#view-code .full-power"), std::vector<std::string>{});
    }
    EXPECT_EQ(completions(model).size(), asked);
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-code .msg.user').length;"), 1);
    { Screenshot shot{wd, "full_power_refused"}; }  // the card with its error

    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "!" + k_card_open));
    EXPECT_EQ(focused(wd), "Message");
    EXPECT_EQ(completions(model).size(), asked);
}

// Standing in for the desktop's answer, the switch works: the card closes and the
// chat's next request carries the message that repeats the user's request, after the turn
// that asked.
TEST_F(PageFullPower, SwitchedOnCarriesOnWithTheLastRequest) {
    WireServer model;
    script_full_power_request(model, "Use the desktop mail program");
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "full_power_on"};
    ASSERT_NO_FATAL_FAILURE(request_full_power(wd, dir, "  Send the report to Ana  "));
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        window.fullControlCalls = 0;
        proto.postMessage = function (m) {
            if (JSON.parse(m).cmd !== 'full_control_enable') return real.call(this, m);
            window.fullControlCalls += 1;
            return Promise.resolve(JSON.stringify({ ok: true, value: { message: null, status: 'on' } }));
        };
    )JS");
    js(wd, k_card + ".querySelector('[data-action=full-power-enable]').click();");
    ASSERT_TRUE(wait_js(wd, k_code_turn_done + " && document.querySelectorAll('#view-code .msg.user').length === 2"));
    const auto requests = completions(model);
    ASSERT_EQ(requests.size(), 3u);
    const std::string message = "Full power is on now. Carry on with my last request: Send the report to Ana";
    EXPECT_EQ(last_user_text(requests[2]), message);
    // The asking turn is the history the message follows.
    const json messages = requests[2].json().at("messages");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3].value("role", ""), "user");
    EXPECT_EQ(messages[messages.size() - 2].value("role", ""), "assistant");
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .msg.user')].pop().textContent;"), message);
    EXPECT_EQ(js(wd, "return window.fullControlCalls;"), 1);
    EXPECT_FALSE(js(wd, "return " + k_card_open + ";") == true);
    EXPECT_EQ(wd.execute_async("const done = arguments[arguments.length - 1];"
                               "import('./chat/full_power.js').then((m) => done(m.carryOnMessage('  ')), (e) => done(String(e)));"),
              "Full power is on now. Carry on with my last request.");
}

// Only the top-level agent of the code side opens the card: a helper's call and a chat-side
// call do not. The first top-level call decides what the card says until it is closed.
TEST_F(PageFullPower, OnlyTheCodeSidesTopLevelAgentOpensTheCard) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "full_power_nested"};
    type_and_send(wd, "Chat-side question");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string chat_side = chat_session(wd);
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    type_and_send(wd, "Code-side task", "code");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => p.textContent.startsWith('Working'))"));
    const json code_session = js(wd, "return document.querySelector('#view-code .chat-host').dataset.session;");
    ASSERT_TRUE(code_session.is_string());
    const std::string code_id = code_session.get<std::string>();

    emit_backend_event(wd, code_id, AgentEvent::SubagentStart{"sub-1", "helper", "Look around", 1, std::nullopt});
    emit_backend_event(wd, code_id, AgentEvent::ToolCall{"fp-nested", "request_full_power", json{{"reason", "nested"}}, 1, "sub-1"});
    emit_backend_event(wd, chat_side, AgentEvent::ToolCall{"fp-chat", "request_full_power", json{{"reason", "chat side"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code [data-tool-id=\"fp-nested\"]') && "
                            "document.querySelector('#view-chat [data-tool-id=\"fp-chat\"]')"));
    EXPECT_FALSE(js(wd, "return " + k_card_open + ";") == true);

    // Blank reason: the tool's own default. A second call while open changes nothing.
    emit_backend_event(wd, code_id, AgentEvent::ToolCall{"fp-top", " request_full_power ", json{{"reason", " \n\t "}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, k_card_open));
    emit_backend_event(wd, code_id, AgentEvent::ToolCall{"fp-again", "request_full_power", json{{"reason", "second"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code [data-tool-id=\"fp-again\"]')"));
    EXPECT_EQ(card_view(wd)["reason"], "work outside the software");

    js(wd, k_card + ".querySelector('[data-action=full-power-dismiss]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + k_card_open));
    emit_backend_event(wd, code_id, AgentEvent::ToolCall{"fp-third", "request_full_power", json{{"reason", "Open the printer settings"}}, 0,
                                       std::nullopt});
    ASSERT_TRUE(wait_js(wd, k_card_open));
    EXPECT_EQ(card_view(wd)["reason"], "Open the printer settings");
    EXPECT_EQ(completions(model).size(), 2u);
    model.release();
}

namespace {

// The names of the tools a model call offered.
std::vector<std::string> offered_tools(const WireRequest& req) {
    std::vector<std::string> out;
    const json body = req.json();
    for (const auto& t : body.value("tools", json::array()))
        if (t.contains("function")) out.push_back(t["function"].value("name", ""));
    return out;
}

bool offers_desktop_tools(const WireRequest& req) {
    const auto names = offered_tools(req);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("desktop_"); });
}

const std::string k_tab_marker = "document.querySelector('.app-head .full-control-marker')";
const std::string k_code_marker = "document.querySelector('#view-code .toolbar .full-control-marker')";
const std::string k_switch = "document.getElementById('full-control')";

}  // namespace

// Full power on the real desktop of the test (an X display): the card turns it on and says how
// to stop the agent; the tab bar and the code toolbar say it is on with the stop key, and the
// next turn is offered the desktop tools. The marker opens the Settings switch, which shows the
// state and turns full power off: the setting is saved off, the markers go, and the next turn
// is offered no desktop tool.
TEST_F(PageFullPower, TurnedOnByTheCardAndOffInSettings) {
    WireServer model;
    script_full_power_request(model, "Tidy the desktop");
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "full_power_settings"};
    ASSERT_NO_FATAL_FAILURE(request_full_power(wd, dir, "Tidy my desktop"));
    ASSERT_FALSE(offers_desktop_tools(completions(model).at(0)));
    EXPECT_EQ(js(wd, "return " + k_tab_marker + ".hidden;"), true);

    js(wd, k_card + ".querySelector('[data-action=full-power-enable]').click();");
    ASSERT_TRUE(wait_js(wd, k_card + ".querySelector('.full-power-notice').textContent !== ''"))
        << js(wd, "return " + k_card + ".querySelector('.full-power-error').textContent;").dump();
    EXPECT_EQ(js(wd, "return " + k_card + ".querySelector('.full-power-notice').textContent;"),
              "Full potential is on. Press Esc to stop the AI at once.");
    EXPECT_EQ(js(wd, "return " + k_card + ".querySelector('[data-action=full-power-enable]').hidden;"), true);
    ASSERT_TRUE(wait_js(wd, "!" + k_tab_marker + ".hidden && !" + k_code_marker + ".hidden"));
    EXPECT_EQ(js(wd, "return " + k_tab_marker + ".textContent;"), "Full power on · Esc stops it");
    EXPECT_EQ(js(wd, "return " + k_code_marker + ".textContent;"), "Full power on · Esc stops it");
    ASSERT_TRUE(wait_js(wd, k_code_turn_done + " && document.querySelectorAll('#view-code .msg.user').length === 2"));
    EXPECT_TRUE(offers_desktop_tools(completions(model).back()));
    EXPECT_EQ(wd.invoke("get_settings")["value"].value("fullControl", false), true);
    js(wd, k_card + ".querySelector('[data-action=full-power-dismiss]').click();");
    ASSERT_TRUE(wait_js(wd, "!" + k_card_open));

    // The marker opens the switch, which shows the state.
    js(wd, k_code_marker + ".click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('view-settings').hidden && " + k_switch + " && " + k_switch +
                                ".checked && !document.getElementById('settings-screen-computer').hidden"));
    EXPECT_EQ(focused(wd), "full-control");
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-state').textContent;"),
              "On: the agent can use your whole desktop.");
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-stop').textContent;"), "Press Esc to stop the AI at once.");
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-sign').hidden && "
                     "document.getElementById('full-control-missing').hidden;"), true);
    expect_accessible(wd, "#settings-screen-computer");

    js(wd, k_switch + ".click();");
    ASSERT_TRUE(wait_js(wd, k_tab_marker + ".hidden && " + k_code_marker + ".hidden && !" + k_switch + ".disabled"));
    EXPECT_EQ(js(wd, "return " + k_switch + ".checked;"), false);
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-state').textContent;"),
              "Off: computer use stays in the app\u2019s preview window.");
    EXPECT_EQ(wd.invoke("get_settings")["value"].value("fullControl", true), false);

    const std::size_t before = completions(model).size();
    js(wd, "document.getElementById('tab-code').click();");
    type_and_send(wd, "Now something else", "code");
    ASSERT_TRUE(wait_js(wd, k_code_turn_done + " && document.querySelectorAll('#view-code .msg.user').length === 3"));
    const auto requests = completions(model);
    ASSERT_GT(requests.size(), before);
    EXPECT_FALSE(offers_desktop_tools(requests.back()));
}

// With full control off, a desktop step of a turn is refused in the desktop tool's own words
// without the approval dialog ever asking about it, and the model hears the refusal.
TEST_F(PageFullPower, ADesktopStepWithFullControlOffIsRefusedWithoutAsking) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0) return tool_call_reply("call_dw", "desktop_windows", json::object());
        return streamed({"Full control is off."});
    });
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    js(wd, "window.__asked = 0; new MutationObserver(() => { const d = document.getElementById('confirm-overlay');"
           " if (d && !d.hidden) window.__asked += 1; }).observe(document.body, { subtree: true, childList: true, attributes: true });");
    type_and_send(wd, "Which programs are open?", "code");
    ASSERT_TRUE(wait_js(wd, k_code_turn_done + " && document.querySelector('#view-code .tool[data-tool=desktop_windows].failed')"));
    const std::string refusal =
        "computer use is set to the preview window only. Tell the user to turn on Computer use full potential in "
        "Settings if they want the agent to use this PC.";
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .tool[data-tool=desktop_windows] .tool-summary').textContent;"),
              "desktop_windows failed: " + refusal);
    EXPECT_EQ(js(wd, "return window.__asked;"), 0);
    const auto requests = completions(model);
    ASSERT_EQ(requests.size(), 2u);
    const json messages = requests[1].json().at("messages");
    EXPECT_NE(messages.back().value("content", json("")).dump().find(refusal), std::string::npos) << messages.back().dump();
}

// A desktop card says what its action did and shows the picture the model received; the
// picture opens whole in a dialog and Escape closes it. A browser action's attached picture
// shows the same way; a path that is no picture shows nothing.
TEST_F(PageFullPower, DesktopCardsShowTheirScreenshots) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    TempDir dir("brind-page-full-power");
    const fs::path picture = dir.path() / "desk.png";
    {
        static const unsigned char k_png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
            0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
            0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff,
            0xe2, 0x23, 0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
        std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(k_png), sizeof k_png);
    }
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "desktop_cards"};
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    type_and_send(wd, "Click OK", "code");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => p.textContent.startsWith('Working'))"));
    const std::string session = js(wd, "return document.querySelector('#view-code .chat-host').dataset.session;").get<std::string>();
    emit_backend_event(wd, session, AgentEvent::ToolCall{"dc", "desktop_click", json{{"element", "OK"}, {"screenshot", true}}, 0, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolResult{"dc", true, "clicked \u201cOK\u201d in Save",
                                                           json{{"ok", true}, {"did", "clicked \u201cOK\u201d in Save"},
                                                                {"path", picture.string()}, {"width", 2}, {"height", 1}}.dump(2),
                                                           0, std::nullopt, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolCall{"bc", "browser_click", json{{"text", "Pay"}}, 0, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolResult{"bc", true, "clicked button \u201cPay\u201d",
                                                           json{{"clicked", "button \u201cPay\u201d"}, {"images", {picture.string()}},
                                                                {"screenshotPath", picture.string()}}.dump(2),
                                                           0, std::nullopt, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolCall{"dl", "desktop_launch", json{{"name", "editor"}}, 0, std::nullopt});
    emit_backend_event(wd, session, AgentEvent::ToolResult{"dl", true, "started editor",
                                                           json{{"ok", true}, {"did", "started editor"}, {"path", "/usr/bin/editor"}}.dump(2),
                                                           0, std::nullopt, std::nullopt});
    const std::string thumb = "document.querySelector('#view-code .tool[data-tool-id=dc] .tool-thumb img')";
    ASSERT_TRUE(wait_js(wd, thumb + " && " + thumb + ".complete && " + thumb + ".naturalWidth === 2"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .tool[data-tool-id=dc] .tool-summary').textContent;"),
              "clicked \u201cOK\u201d in Save");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-code .tool[data-tool-id=bc] .tool-thumb').length === 1"));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-code .tool[data-tool-id=dl] .tool-thumb').length;"), 0);

    js(wd, "document.querySelector('#view-code .tool[data-tool-id=dc] .tool-thumb').click();");
    const std::string whole = "document.querySelector('.tool-picture-dialog .tool-picture-whole img')";
    ASSERT_TRUE(wait_js(wd, whole + " && " + whole + ".naturalWidth === 2"));
    // The card's disclosure stayed as it was.
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .tool[data-tool-id=dc]').open;"), false);
    EXPECT_EQ(focused(wd), "Close");
    expect_accessible(wd, ".tool-picture-dialog");
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('.tool-picture-dialog')"));
    EXPECT_EQ(focused(wd), "Open the screenshot");
    model.release();
}

// A turn stopped because the user took the desktop back (the back end's event comes before
// the stop) says so; a turn the user stops with its own Stop says only how long it ran.
TEST_F(PageFullPower, ATurnStoppedByTakingTheDesktopBackSaysSo) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    TempDir dir("brind-page-full-power");
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    const std::string last_state = "[...document.querySelectorAll('#view-code .msg.assistant .turn-state')].pop()";
    const auto run_and_stop = [&](const std::string& prompt, bool taken_back) {
        const json turns = js(wd, "return document.querySelectorAll('#view-code .msg.assistant').length;");
        type_and_send(wd, prompt, "code");
        ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-code .msg.assistant').length > " + turns.dump() +
                                " && [...document.querySelectorAll('#view-code .reply-text')].pop().textContent.startsWith('Working')"));
        if (taken_back) js(wd, "window.__brind.__emit(arguments[0], {});", {std::string(brind::desktop::k_taken_back_event)});
        js(wd, "document.querySelector('#view-code .composer .stop').click();");
        ASSERT_TRUE(wait_js(wd, k_code_turn_done));
    };
    ASSERT_NO_FATAL_FAILURE(run_and_stop("Fill in the form", true));
    const std::string taken = js(wd, "return " + last_state + ".textContent;").get<std::string>();
    EXPECT_TRUE(taken.starts_with("You took the desktop back, so the agent stopped after ")) << taken;
    ASSERT_NO_FATAL_FAILURE(run_and_stop("Fill in the other form", false));
    const std::string stopped = js(wd, "return " + last_state + ".textContent;").get<std::string>();
    EXPECT_TRUE(stopped.starts_with("Stopped after ")) << stopped;
    model.release();
}
