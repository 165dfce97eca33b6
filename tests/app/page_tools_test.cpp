// Tool activity on the real page: a card per tool call with its activity line, a spinner
// until its result, the result's summary and state, the detail behind a disclosure (an
// edit's change as lines, a command's output in a bounded scrolling block), a helper's calls
// inside the helper's card, a group of helpers together, a card per call when call ids come
// again, and the plan checklist that each update_plan call replaces.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp) unless they say why they cannot.
class PageTools : public SharedPageTest {};
namespace fs = std::filesystem;
using brind::agent::AgentEvent;

namespace {

std::string card(const std::string& id) { return "document.querySelector('#view-chat [data-tool-id=\"" + id + "\"]')"; }

json card_state(WebDriver& wd, const std::string& id) {
    return js(wd, "const c = " + card(id) + "; if (!c) return null; return {"
                  "running: c.classList.contains('running'), ok: c.classList.contains('ok'), failed: c.classList.contains('failed'),"
                  "spinner: !!c.querySelector(':scope > summary .spinner'),"
                  "target: (c.querySelector(':scope > summary .tool-target') || {}).textContent || '',"
                  "status: c.querySelector(':scope > summary .tool-status').textContent,"
                  "summary: c.querySelector(':scope > summary .tool-summary').textContent, open: c.open };");
}

json plan_steps(WebDriver& wd) {
    return js(wd, "const p = document.querySelector('#view-chat .plan'); if (!p || p.hidden) return null;"
                  "return { count: p.querySelector('.plan-count').textContent, steps: [...p.querySelectorAll('.plan-step')]"
                  ".map((s) => [s.querySelector('.plan-text').textContent, s.dataset.status]) };");
}

}  // namespace

// The events go in as the back end writes them (its own serialiser) and through the same
// listener its events reach.
TEST_F(PageTools, CardsFollowTheirCallsFromSpinnerToResultAndNestUnderTheirHelpers) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "tools_cards"};
    type_and_send(wd, "Fix the build");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) {
        emit_backend_event(wd, session, std::move(body));
    };

    // Running calls: a spinner, the main argument on one line, markup left as text.
    send(AgentEvent::ToolCall{"c-read", "read_file", json{{"path", "src/<b>main</b>.cpp"}}, 0, std::nullopt});
    send(AgentEvent::ToolCall{"c-run", "run_command", json{{"command", "make\n  test"}}, 0, std::nullopt});
    send(AgentEvent::ToolCall{"c-edit", "edit_file",
                              json{{"path", "src/main.cpp"}, {"old_string", "int x = 1;\nint y;"}, {"new_string", "int x = 2;"}},
                              0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, card("c-edit")));
    EXPECT_EQ(card_state(wd, "c-read"), json({{"running", true}, {"ok", false}, {"failed", false}, {"spinner", true},
                                              {"target", "src/<b>main</b>.cpp"}, {"status", "running…"}, {"summary", ""},
                                              {"open", false}}));
    EXPECT_EQ(card_state(wd, "c-run")["target"], "make test");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .tool b').length;"), 0);
    // The edit's change is there as lines taken out and put in before the call ends.
    EXPECT_EQ(js(wd, "return [..." + card("c-edit") + ".querySelectorAll('.tool-diff .diff-line')].map((s) => [s.className,"
                     " (s.querySelector('.diff-text') || s).textContent]);"),
              json::parse(R"([["diff-line diff-hunk","@@\n"],["diff-line diff-del","-int x = 1;"],["diff-line diff-del","-int y;"],
                              ["diff-line diff-ins","+int x = 2;"]])"));

    // Results: summary and state, the spinner gone; the command's long output sits behind
    // the disclosure in a block that scrolls instead of growing.
    std::string output;
    for (int i = 1; i <= 300; ++i) output += "line " + std::to_string(i) + " of the build output\n";
    send(AgentEvent::ToolResult{"c-read", true, "Read 12 lines", "int main() {}", 0, std::nullopt, std::nullopt});
    send(AgentEvent::ToolResult{"c-run", false, "exit code 2", output, 0, std::nullopt, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "!" + card("c-run") + ".classList.contains('running')"));
    EXPECT_EQ(card_state(wd, "c-read"), json({{"running", false}, {"ok", true}, {"failed", false}, {"spinner", false},
                                              {"target", "src/<b>main</b>.cpp"}, {"status", "done"}, {"summary", "Read 12 lines"},
                                              {"open", false}}));
    const json run = card_state(wd, "c-run");
    EXPECT_EQ(run["failed"], true);
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["summary"], "exit code 2");
    EXPECT_EQ(card_state(wd, "c-edit")["spinner"], true);  // its result has not come
    js(wd, card("c-run") + ".querySelector(':scope > summary').click();");
    ASSERT_TRUE(wait_js(wd, card("c-run") + ".open"));
    // The end of the output first, all of it on request.
    EXPECT_TRUE(js(wd, "return " + card("c-run") + ".querySelector('.tool-output').textContent.startsWith('line 281 of');") == true);
    js(wd, card("c-run") + ".querySelector('.show-output').click();");
    const json block = js(wd, "const o = " + card("c-run") + ".querySelector('.tool-output'); const s = getComputedStyle(o);"
                              "return { text: o.textContent, bounded: o.scrollHeight > o.clientHeight && o.clientHeight > 0,"
                              "font: s.fontFamily, scrolls: s.overflowY };");
    EXPECT_EQ(block["text"], output);
    EXPECT_EQ(block["bounded"], true) << block.dump();
    EXPECT_NE(block["font"].get<std::string>().find("monospace"), std::string::npos);
    EXPECT_EQ(block["scrolls"], "auto");

    // A helper's calls go into the helper's card; the members of a group of helpers sit in
    // the group, with its briefs.
    send(AgentEvent::Swarm{"swarm-1", 2, 1, {"sub-a", "sub-b"}, {"Check the docs", "Check the tests"}, {}});
    send(AgentEvent::SubagentStart{"sub-a", "docs helper", "Check the docs", 1, std::nullopt});
    send(AgentEvent::ToolCall{"c-grep", "grep", json{{"query", "TODO"}}, 1, "sub-a"});
    send(AgentEvent::ToolResult{"c-grep", true, "3 matches", std::nullopt, 1, "sub-a", std::nullopt});
    send(AgentEvent::SubagentStart{"sub-b", "test helper", "Check the tests", 1, std::nullopt});
    const std::string swarm = "document.querySelector('#view-chat [data-swarm-id=\"swarm-1\"]')";
    ASSERT_TRUE(wait_js(wd, swarm + " && " + swarm + ".querySelector('[data-subagent-id=\"sub-b\"]')"));
    EXPECT_EQ(js(wd, "return " + swarm + ".querySelector(':scope > summary').textContent;"), "2 helpers, 1 at a time");
    EXPECT_EQ(js(wd, "return [..." + swarm + ".querySelectorAll('.swarm-briefs li')].map((l) => l.textContent);"),
              json({"Check the docs", "Check the tests"}));
    EXPECT_EQ(js(wd, "return !!" + swarm + ".querySelector('[data-subagent-id=\"sub-a\"] > .parts > [data-tool-id=\"c-grep\"]');"), true);
    EXPECT_EQ(card_state(wd, "c-grep")["status"], "done");
    expect_accessible(wd, "#view-chat .log");

    // Providers reuse call ids from one step to the next, and two helpers at work at once
    // may use the same ones: every call keeps a card of its own, with its own state.
    send(AgentEvent::ToolCall{"call_0", "read_file", json{{"path", "a.txt"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"call_0", true, "Read 1 line", std::nullopt, 0, std::nullopt, std::nullopt});
    send(AgentEvent::ToolCall{"call_0", "run_command", json{{"command", "make"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"call_0", false, "exit code 1", std::nullopt, 0, std::nullopt, std::nullopt});
    send(AgentEvent::ToolCall{"call_0", "write_file", json{{"path", "b.txt"}, {"content", "x"}}, 0, std::nullopt});
    send(AgentEvent::ToolCall{"call_1", "grep", json{{"query", "x"}}, 1, "sub-a"});
    send(AgentEvent::ToolCall{"call_1", "glob", json{{"pattern", "*.md"}}, 1, "sub-b"});
    send(AgentEvent::ToolResult{"call_1", true, "2 files", std::nullopt, 1, "sub-b", std::nullopt});
    const std::string cards_of = "return [...document.querySelectorAll(arguments[0])].map((c) => [c.dataset.tool,"
                                 " c.querySelector('.tool-status').textContent, c.querySelector('.tool-summary').textContent]);";
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat [data-tool-id=call_1]').length === 2 && "
                            "document.querySelector('#view-chat [data-tool-id=call_1].ok')"));
    EXPECT_EQ(js(wd, cards_of, {"#view-chat .log > .msg > .parts > [data-tool-id=call_0]"}),
              json::parse(R"([["read_file","done","Read 1 line"],["run_command","failed","exit code 1"],["write_file","running…",""]])"));
    EXPECT_EQ(js(wd, cards_of, {"#view-chat [data-subagent-id=sub-a] [data-tool-id=call_1]"}), json::parse(R"([["grep","running…",""]])"));
    EXPECT_EQ(js(wd, cards_of, {"#view-chat [data-subagent-id=sub-b] [data-tool-id=call_1]"}), json::parse(R"([["glob","done","2 files"]])"));

    // The turn ends while the edit still runs: its card stops spinning.
    send(AgentEvent::Completed{"Done.", false});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .turn-state.done')"));
    EXPECT_EQ(card_state(wd, "c-edit")["spinner"], false);
    EXPECT_EQ(card_state(wd, "c-edit")["status"], "ended");
    model.release();
}

// Each update_plan call replaces the list; a call the tool refused puts the earlier list back;
// status words the tool takes read the same here.
TEST_F(PageTools, PlanListFollowsEachUpdatePlanCall) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Planning "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "tools_plan"};
    EXPECT_EQ(plan_steps(wd), json(nullptr));
    type_and_send(wd, "Plan the work");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Planning")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) {
        emit_backend_event(wd, session, std::move(body));
    };
    const auto plan_call = [&](const std::string& id, const json& items) {
        send(AgentEvent::ToolCall{id, "update_plan", json{{"items", items}}, 0, std::nullopt});
    };
    const auto plan_result = [&](const std::string& id, bool ok) {
        send(AgentEvent::ToolResult{id, ok, ok ? "Plan updated" : "the plan needs at least one step", std::nullopt, 0,
                                    std::nullopt, std::nullopt});
    };

    plan_call("p1", json::array({{{"text", "Read  the\ncode"}, {"status", "completed"}},
                                 {{"step", "<i>Fix</i> it"}, {"status", "in progress"}},
                                 "Run the tests"}));
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-chat .plan').hidden"));
    EXPECT_EQ(plan_steps(wd), json::parse(R"({"count":"1 of 3 finished","steps":[["Read the code","done"],
                                              ["<i>Fix</i> it","in_progress"],["Run the tests","pending"]]})"));
    plan_result("p1", true);
    EXPECT_EQ(card_state(wd, "p1")["target"], "3 steps");
    expect_accessible(wd, "#view-chat .plan");

    plan_call("p2", json::array({{{"text", "Read the code"}, {"status", "done"}}, {{"text", "Fix it"}, {"status", "done"}},
                                 {{"text", "Run the tests"}, {"status", "dropped"}}}));
    plan_result("p2", true);
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .plan-count').textContent === '3 of 3 finished'"));
    const json finished = plan_steps(wd);

    // Refused by the tool: the list stays as the last good call left it. A list the tool
    // could not read (an unknown status) changes nothing either.
    plan_call("p3", json::array({{{"text", "Only step"}, {"status", "pending"}}}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .plan-count').textContent === '0 of 1 finished'"));
    plan_result("p3", false);
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .plan-count').textContent === '3 of 3 finished'"));
    EXPECT_EQ(plan_steps(wd), finished);
    plan_call("p4", json::array({{{"text", "Odd"}, {"status", "someday"}}}));
    EXPECT_TRUE(wait_js(wd, card("p4")));
    EXPECT_EQ(plan_steps(wd), finished);
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.cancelled')"));
    model.release();
}

// A browser call aimed at the user's Chrome looks like the pane's and says where it works.
TEST_F(PageTools, ChromeCallsSayInYourChrome) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Browsing "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    type_and_send(wd, "Look at the shop");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Browsing")));
    const std::string session = chat_session(wd);
    const auto call = [&](const std::string& id, const std::string& name, const json& args) {
        emit_backend_event(wd, session, AgentEvent::ToolCall{id, name, args, 0, std::nullopt});
    };
    call("b-pane", "browser_open", json{{"url", "https://shop.test/"}});
    call("b-chrome", "browser_open", json{{"url", "https://shop.test/"}, {"target", " Chrome "}});
    call("b-read", "browser_read", json{{"target", "chrome"}});
    call("b-other", "take_screenshot", json{{"target", "chrome"}});
    ASSERT_TRUE(wait_js(wd, card("b-other")));
    const auto shown = [&](const std::string& id) {
        return js(wd, "const c = " + card(id) + "; return [c.dataset.family, c.querySelector('.tool-icon') ?"
                      " c.querySelector('.tool-icon').outerHTML : '', (c.querySelector(':scope > summary .tool-target') ||"
                      " {}).textContent || '', (c.querySelector(':scope > summary .tool-where') || {}).textContent || ''];");
    };
    const json pane = shown("b-pane");
    const json in_chrome = shown("b-chrome");
    EXPECT_EQ(pane[3], "");
    EXPECT_EQ(in_chrome[0], pane[0]);
    EXPECT_EQ(in_chrome[1], pane[1]);
    EXPECT_EQ(in_chrome[2], "https://shop.test/");
    EXPECT_EQ(in_chrome[3], "in your Chrome");
    EXPECT_EQ(shown("b-read")[3], "in your Chrome");
    EXPECT_EQ(shown("b-other")[3], "");
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.cancelled')"));
    model.release();
}

// A scripted code turn: the model writes a file, edits another, then answers. The cards show
// both calls, and undo puts the folder back byte for byte and says how many files it did.
TEST_F(PageTools, ScriptedTurnShowsItsFileCallsAndUndoPutsTheFolderBack) {
    TempDir dir("brind-page-tools");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    const std::string before = "first line\n\xC3\xA9 second line\r\nno newline at the end";
    write_file(project / "notes.txt", before);

    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        switch (tool_messages(req)) {
            case 0: return tool_call_reply("call_w", "write_file", {{"path", "made.txt"}, {"content", "new file\n"}});
            case 1:
                return tool_call_reply("call_e", "edit_file",
                                       {{"path", "notes.txt"}, {"old_string", "first line"}, {"new_string", "changed line"}});
            default: return streamed({"Both files ", "are written."});
        }
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "tools_scripted_undo"};
    json opened = open_code_project(wd, project);
    ASSERT_TRUE(opened.is_string()) << opened.dump();
    type_and_send(wd, "Write the files", "code");
    ASSERT_TRUE(wait_js(wd, "(() => { const t = [...document.querySelectorAll('#view-code .msg.assistant .turn-state')].pop();"
                            " return t && !t.closest('[data-live]'); })()"));
    const json cards = js(wd, "return [...document.querySelectorAll('#view-code .tool')].map((c) => [c.dataset.tool,"
                              " c.querySelector('.tool-target').textContent, c.classList.contains('ok')]);");
    EXPECT_EQ(cards, json::parse(R"([["write_file","made.txt",true],["edit_file","notes.txt",true]])"));
    EXPECT_EQ(read_text(project / "made.txt"), "new file\n");
    EXPECT_EQ(read_text(project / "notes.txt").substr(0, 12), "changed line");

    const std::string button = "document.querySelector('#view-code [data-action=undo-turn]')";
    ASSERT_TRUE(wait_js(wd, button + " && !" + button + ".disabled"));
    js(wd, button + ".click();");
    const std::string outcome = "document.querySelector('#view-code .undo-outcome').textContent";
    ASSERT_TRUE(wait_js(wd, outcome + " !== ''"));
    EXPECT_EQ(js(wd, "return " + outcome + ";"), "2 files put back");
    EXPECT_EQ(read_text(project / "notes.txt"), before);
    EXPECT_FALSE(fs::exists(project / "made.txt"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(project)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    expect_accessible(wd, "#view-code");
}

// A command's output reaches its card while it runs, and a failed command's card keeps what
// it printed beside the reason it failed. The command waits for a file the test writes only
// once the first line is in the running card.
TEST_F(PageTools, CommandOutputShowsInItsCardWhileItRunsAndStaysBesideItsFailure) {
    // Its own program: its commands run under /bin/sh, which the shared program does not use.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-output");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    const std::string command =
        "echo first; i=0; while [ ! -e go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
        "seq 1 30 | sed 's/^/line /'; echo 'it broke' >&2; exit 1";

    WireServer model;
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0) return tool_call_reply("call_cmd", "run_command", {{"command", command}});
        return streamed({"The command failed."});
    });
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"), {.env = {{"SHELL", "/bin/sh"}}})));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input')"));
    json opened = open_code_project(wd, project);
    ASSERT_TRUE(opened.is_string()) << opened.dump();
    type_and_send(wd, "Run it", "code");

    const std::string card = "document.querySelector('#view-code [data-tool-id=\"call_cmd\"]')";
    const std::string live = card + ".querySelector('.tool-live-output .tool-output')";
    ASSERT_TRUE(wait_js(wd, card + " && " + card + ".classList.contains('running') && " + live + " && " + live +
                                ".textContent === 'first\\n'"))
        << js(wd, "const c = " + card + "; return c ? c.outerHTML : null;").dump();
    write_file(project / "go", "");

    ASSERT_TRUE(wait_js(wd, card + ".classList.contains('failed')"));
    // The card's output keeps every line the command printed, its last 20 shown until asked.
    const json shown = js(wd, "const c = " + card + "; const note = c.querySelector('.tool-output-box .tool-note');"
                              " c.querySelector('.show-output').click();"
                              " return { reason: c.querySelector('.tool-reason').textContent, note: note ? note.textContent : '',"
                              " output: c.querySelector('.tool-output').textContent, live: !!c.querySelector('.tool-live-output') };");
    EXPECT_EQ(shown["reason"], "run_command failed: exit 1: it broke") << shown.dump();
    EXPECT_EQ(shown["note"], "Last 20 of 32 lines") << shown.dump();
    EXPECT_EQ(shown["live"], false);
    // The two streams come as separate batches, so only each stream's own order is fixed.
    std::string expected = "first\n";
    for (int i = 1; i <= 30; ++i) expected += "line " + std::to_string(i) + "\n";
    const std::string output = shown["output"];
    const auto broke = output.find("it broke\n");
    ASSERT_NE(broke, std::string::npos) << output;
    EXPECT_EQ(output.substr(0, broke) + output.substr(broke + 9), expected) << output;
    // What the model got is the failure as before.
    ASSERT_TRUE(wait_js(wd, "(() => { const t = [...document.querySelectorAll('#view-code .msg.assistant .turn-state')].pop();"
                            " return t && !t.closest('[data-live]'); })()"));
    std::string tool_reply;
    for (const auto& req : model.requests()) {
        if (req.method != "POST" || tool_messages(req) == 0) continue;
        const json body = req.json();
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "tool") tool_reply = m["content"].get<std::string>();
    }
    EXPECT_NE(tool_reply.find("exit 1: it broke"), std::string::npos) << tool_reply;
}
