// How the real page shows a turn's work and fits the window: one card per tool call with
// what it did (reads folded into a group, an edit as its diff, a command's exit and last
// lines, a commit's subject), the approval dialog with the diff of a write and its keys,
// every screen inside the window at 800x600 and 1280x800 with Stop in reach, and every
// screen passing axe-core in the light and the dark theme.
#include "agent/events/agent_event.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace brind::page_testing;
namespace fs = std::filesystem;
using brind::agent::AgentEvent;

namespace {

const std::string k_look_last_turn_ended =
    "(() => { const t = [...document.querySelectorAll('#view-code .msg.assistant .turn-state')].pop();"
    " return t && !t.closest('[data-live]'); })()";

std::string look_card(const std::string& side, const std::string& tool) {
    return "document.querySelector('#view-" + side + " .tool[data-tool=\"" + tool + "\"]')";
}

// One streamed step whose reply is several tool calls at once: (id, name, arguments).
WireReply look_calls_reply(const std::vector<std::tuple<std::string, std::string, json>>& calls) {
    json list = json::array();
    for (const auto& [id, name, args] : calls)
        list.push_back({{"index", list.size()}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}});
    WireReply r = event_stream();
    r.steps.push_back(WireStep::sse(chunk({{"tool_calls", list}}, nullptr)));
    r.steps.push_back(WireStep::sse(chunk(json::object(), "tool_calls")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

// Opens a card and returns what its body shows, as the page's text.
json opened_body(WebDriver& wd, const std::string& card) {
    js(wd, card + ".querySelector(':scope > summary').click();");
    EXPECT_TRUE(wait_js(wd, card + ".open"));
    return js(wd, "return " + card + ".querySelector(':scope > .tool-detail').textContent;");
}

}  // namespace

// Scripted code turns against the real tools, in a git repository of their own: the model's
// steps are given by how many tool results its request carries back.
class PageLookTurn : public SharedPageTest {
protected:
    void SetUp() override {
        SharedPageTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(project);
        write_file(project / "a.txt", "alpha one\nbeta\ngamma\n");
        write_file(project / "b.txt", "delta\n");
        const std::string git = "git -C " + shell_quote(project.string());
        ASSERT_EQ(std::system((git + " init -q").c_str()), 0);
        // The commits' author, kept in the repository, as the program's environment is the suite's.
        ASSERT_EQ(std::system((git + " config user.name 'Page Test' && " + git + " config user.email page@test.invalid").c_str()), 0);
    }

    // Starts the program, opens the project on the code side and runs one turn of `steps`
    // (the reply to a request with n tool results is steps[n], the answer past the end).
    void run_turn(std::map<std::size_t, WireReply> steps) {
        model.on_request([steps = std::move(steps)](const WireRequest& req) {
            if (!is_chat_call(req)) return not_here();
            const auto it = steps.find(tool_messages(req));
            return it != steps.end() ? it->second : streamed({"All ", "done."});
        });
        ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
        WebDriver& wd = this->wd();
        json opened = open_code_project(wd, project);
        ASSERT_TRUE(opened.is_string()) << opened.dump();
        type_and_send(wd, "Do the work", "code");
        ASSERT_TRUE(wait_js(wd, k_look_last_turn_ended));
    }

    TempDir dir{"brind-page-look"};
    fs::path project = dir.path() / "project";
    WireServer model;
};

// Two reads and a search, then an edit and a new file: one card each, the reads folded into a
// group, the edit's exact lines, the new file's first lines, the turn's summary and the undo bar.
TEST_F(PageLookTurn, FileCallsShowTheirFilesAndChanges) {
    ASSERT_NO_FATAL_FAILURE(run_turn({
        {0, look_calls_reply({{"call_1", "read_file", {{"path", "a.txt"}}},
                              {"call_2", "read_file", {{"path", "b.txt"}}},
                              {"call_3", "grep", {{"query", "alpha"}}}})},
        {3, look_calls_reply(
                {{"call_4", "edit_file", {{"path", "a.txt"}, {"old_string", "alpha one"}, {"new_string", "alpha two\nalpha three"}}},
                 {"call_5", "write_file", {{"path", "new.txt"}, {"content", "first\nsecond\nthird\n"}}}})},
    }));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "look_files"};
    // One card per call, in order, each in its state; the reads and the search fold into one group.
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .tool')].map((c) => [c.dataset.tool, c.dataset.state]);"),
              json::parse(R"([["read_file","ok"],["read_file","ok"],["grep","ok"],["edit_file","ok"],["write_file","ok"]])"));
    EXPECT_EQ(js(wd, "const g = document.querySelectorAll('#view-code .tool-group'); return [g.length,"
                     " g[0].querySelectorAll('.tool').length, g[0].querySelector('.group-summary').textContent];"),
              json::parse(R"([1, 3, "Read 2 files, searched 1 time"])"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .tool-icon')].every((i) => i.getAttribute('aria-hidden') === 'true');"),
              true);
    const std::string read = look_card("code", "read_file");
    const json read_body = opened_body(wd, read);
    EXPECT_EQ(js(wd, "return " + read + ".querySelector('.path-link').textContent;"), (project / "a.txt").string());
    EXPECT_NE(read_body.get<std::string>().find("1–3 of 3"), std::string::npos) << read_body.dump();

    // The edit's body holds the lines it took out and put in, numbered where they landed, with
    // the two lines after them as context (the file has none before).
    const std::string edit = look_card("code", "edit_file");
    opened_body(wd, edit);
    EXPECT_EQ(js(wd, "return [...(" + edit + ").querySelectorAll('.tool-diff .diff-line')].map((l) =>"
                     " [['del', 'ins', 'ctx'].find((k) => l.classList.contains('diff-' + k)) || 'head',"
                     " [...l.querySelectorAll('.diff-no')].map((n) => n.textContent).join('/'),"
                     " (l.querySelector('.diff-text') || l).textContent.replace(/\\n$/, '')]);"),
              json::parse(R"([["head","","@@ -1,3 +1,4 @@"],["del","1/","-alpha one"],["ins","/1","+alpha two"],
                              ["ins","/2","+alpha three"],["ctx","2/3"," beta"],["ctx","3/4"," gamma"]])"));
    // The new file shows its first lines.
    const std::string write = look_card("code", "write_file");
    opened_body(wd, write);
    EXPECT_EQ(js(wd, "return [...(" + write + ").querySelectorAll('.diff-ins .diff-text')].map((l) => l.textContent);"),
              json({"+first", "+second", "+third"}));

    // The turn's summary: the two files it changed, with the lines added and removed.
    const json summary = js(wd, "return document.querySelector('#view-code .turn-summary').textContent;");
    EXPECT_TRUE(summary.get<std::string>().starts_with("2 files changed (+5 −1) · ")) << summary.dump();
    // Undo lists the files it puts back; nothing was committed, so it says nothing of commits.
    const std::string bar = "document.querySelector('#view-code .undo-bar')";
    ASSERT_TRUE(wait_js(wd, "!" + bar + ".hidden"));
    EXPECT_EQ(js(wd, "return [..." + bar + ".querySelectorAll('.undo-file-list li')].map((l) => l.textContent);"),
              json({"a.txt", "new.txt"}));
    EXPECT_EQ(js(wd, "return !!" + bar + ".querySelector('.undo-keeps');"), false);
    expect_accessible(wd, "#view-code");
}

// A command that prints 300 lines and exits 1, then staging and a commit: the command's line,
// exit status and last lines, the commit's subject and hash, and the undo bar saying commits stay.
TEST_F(PageLookTurn, CommandAndCommitShowTheirOutcome) {
    ASSERT_NO_FATAL_FAILURE(run_turn({
        {0, look_calls_reply({{"call_1", "write_file", {{"path", "new.txt"}, {"content", "made\n"}}}})},
        {1, tool_call_reply("call_2", "run_command", {{"command", "for i in $(seq 1 300); do echo \"output line $i\"; done; exit 1"}})},
        {2, tool_call_reply("call_3", "git_add_all", json::object())},
        {3, tool_call_reply("call_4", "git_commit", {{"message", "Add the new file\n\nWith a body."}})},
    }));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "look_command"};
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-code .tool')].map((c) => [c.dataset.tool, c.dataset.state]);"),
              json::parse(R"([["write_file","ok"],["run_command","failed"],["git_add_all","ok"],["git_commit","ok"]])"));
    // The command: its line, exit 1, and the last of its 300 lines (those its failure keeps) in
    // a box that scrolls inside itself.
    const std::string run = look_card("code", "run_command");
    const json run_body = opened_body(wd, run);
    EXPECT_NE(run_body.get<std::string>().find("$ for i in"), std::string::npos) << run_body.dump();
    EXPECT_NE(js(wd, "return " + run + ".querySelector('.tool-exit').textContent;").get<std::string>().find("exit 1"),
              std::string::npos);
    EXPECT_NE(js(wd, "return " + run + ".querySelector('.tool-reason').textContent;").get<std::string>().find("exit 1"),
              std::string::npos);
    const json tail = js(wd, "const o = " + run + ".querySelector('.tool-output'); const s = getComputedStyle(o);"
                             "return { last: o.textContent.trimEnd().split('\\n').pop(), first: o.textContent.split('\\n')[0],"
                             " scrolls: s.overflowX, font: s.fontFamily };");
    EXPECT_EQ(tail["last"], "output line 300") << tail.dump();
    EXPECT_NE(tail["first"], "output line 1") << tail.dump();
    EXPECT_EQ(tail["scrolls"], "auto");
    EXPECT_NE(tail["font"].get<std::string>().find("monospace"), std::string::npos);

    // The commit shows its subject and hash.
    const std::string commit = look_card("code", "git_commit");
    opened_body(wd, commit);
    EXPECT_EQ(js(wd, "return " + commit + ".querySelector('.commit-subject').textContent;"), "Add the new file");
    EXPECT_TRUE(js(wd, "return /^[0-9a-f]{7,12}$/.test(" + commit + ".querySelector('.commit-hash').textContent);") == true);

    const json summary = js(wd, "return document.querySelector('#view-code .turn-summary').textContent;");
    EXPECT_TRUE(summary.get<std::string>().starts_with("1 file changed (+1 −0) · 1 command run · ")) << summary.dump();
    const std::string bar = "document.querySelector('#view-code .undo-bar')";
    ASSERT_TRUE(wait_js(wd, "!" + bar + ".hidden"));
    EXPECT_EQ(js(wd, "return " + bar + ".querySelector('.undo-keeps').textContent;"), "Commits are not undone.");
}

class PageLook : public SharedPageTest {};

// Calls the page only hears of as events: a connector tool with its connector's name and
// result, a refusal with its reason, a call that waits for approval, and two steps whose
// calls reuse one id, each with a card and a state of its own.
TEST_F(PageLook, CardsOfConnectorsRefusalsAndReusedIds) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "look_events"};
    type_and_send(wd, "Go");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) { emit_backend_event(wd, session, std::move(body)); };

    send(AgentEvent::ToolCall{"call_0", "mcp__everything__echo", json{{"message", "hi"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"call_0", true, "Everything: echo", "{\n  \"content\": \"Echo: hi\"\n}", 0, std::nullopt,
                                std::nullopt});
    send(AgentEvent::ToolCall{"call_0", "delete_path", json{{"path", "old.txt"}}, 0, std::nullopt});
    send(AgentEvent::ToolResult{"call_0", false, "Not allowed", std::nullopt, 0, std::nullopt, std::nullopt});
    send(AgentEvent::ToolCall{"call_0", "run_command", json{{"command", "make"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat [data-tool-id=call_0]').length === 3"));
    send(AgentEvent::Confirm{"confirm-look-1", "run_command", "Run a command", "make", false, "make"});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .tool[data-tool=run_command]').dataset.state === 'waiting'"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .tool[data-tool=run_command] .tool-status').textContent;"),
              "waiting for approval");
    // The dialog shows the command as the card does.
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-preview .tool-command').textContent;"), "$ make");

    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat [data-tool-id=call_0]')].map((c) => [c.dataset.tool, c.dataset.state,"
                     " c.querySelector('.tool-status').textContent]);"),
              json::parse(R"([["mcp__everything__echo","ok","done"],["delete_path","refused","refused"],
                              ["run_command","waiting","waiting for approval"]])"));
    const std::string mcp = look_card("chat", "mcp__everything__echo");
    opened_body(wd, mcp);
    EXPECT_EQ(js(wd, "return [" + mcp + ".querySelector('.connector-name').textContent, " + mcp +
                     ".querySelector('.tool-result').textContent];"),
              json({"Everything", "{\n  \"content\": \"Echo: hi\"\n}"}));
    // A refusal says why, in the danger colour, never a bare "failed".
    const std::string refused = look_card("chat", "delete_path");
    opened_body(wd, refused);
    const json reason = js(wd, "const r = " + refused + ".querySelector('.tool-reason'); const probe = document.createElement('span');"
                               "probe.style.color = 'var(--danger)'; document.body.appendChild(probe);"
                               "const danger = getComputedStyle(probe).color; probe.remove();"
                               "return [r.textContent, getComputedStyle(r).color === danger];");
    EXPECT_EQ(reason, json({"Not allowed", true}));
    model.release();
}

// The approval dialog of a write shows the diff the card shows; Enter does nothing while the
// dialog is new, allows once after; Escape denies.
TEST_F(PageLook, ApprovalDialogShowsTheWriteAndTakesItsKeys) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Writing "}, /*stall_after=*/true); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "look_approval"};
    type_and_send(wd, "Write it");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Writing")));
    const std::string session = chat_session(wd);
    const auto send = [&](AgentEvent::Body body) { emit_backend_event(wd, session, std::move(body)); };
    send(AgentEvent::ToolCall{"call_w", "write_file", json{{"path", "notes.txt"}, {"content", "one\ntwo\n"}}, 0, std::nullopt});
    send(AgentEvent::ToolCall{"call_e", "edit_file",
                              json{{"path", "main.c"}, {"old_string", "int x;"}, {"new_string", "int y;"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .tool[data-tool=edit_file]')"));

    // Enter pressed at once answers nothing: the dialog is still up once it takes input.
    js(wd, "window.__brind.__emit('agent-event', arguments[0]);"
           "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));",
       {json::parse(brind::agent::to_json_text(AgentEvent{session, AgentEvent::Confirm{"confirm-look-w", "write_file", "Write a file",
                                                                                         "notes.txt", false, "notes.txt"}}))});
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#confirm-dialog .confirm-preview .diff-text')].map((l) => l.textContent);"),
              json({"+one", "+two"}));
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .line.decision').length;"), 0);
    ASSERT_TRUE(wd.key_actions(key_press(k_enter)));
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .line.decision').length === 1"));
    EXPECT_TRUE(js(wd, "return document.querySelector('#view-chat .line.decision').textContent;").get<std::string>().starts_with(
        "Allowed once: Write a file: notes.txt"));

    // Escape denies the edit, whose dialog shows its diff.
    send(AgentEvent::Confirm{"confirm-look-e", "edit_file", "Edit a file", "main.c", false, "main.c"});
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#confirm-dialog .confirm-preview .diff-text')].map((l) => l.textContent);"),
              json({"-int x;", "+int y;"}));
    ASSERT_TRUE(wd.key_actions(key_press(k_escape)));
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .line.decision').length === 2"));
    EXPECT_TRUE(js(wd, "return document.querySelectorAll('#view-chat .line.decision')[1].textContent;").get<std::string>().starts_with(
        "Denied: Edit a file: main.c"));
    EXPECT_TRUE(js(wd, "return document.getElementById('confirm-overlay').hidden;") == true);
    model.release();
}

// At 800x600 and 1280x800 the Chat, Code and Settings screens fit the window's width, and
// Stop lies inside the window while a turn runs.
class PageLookFit : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PageLookFit, ScreensFitTheWindowAndStopStaysInReach) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto [width, height] = GetParam();
    WireServer model;
    std::string long_line(400, 'x');
    model.on_request([long_line](const WireRequest&) {
        return streamed({"A long line:\n\n```text\n" + long_line + "\n```\n\n" + long_line +
                         "\n\n```cpp\nint n = std::string(\"//x\").size(); // done\n```\n"}, /*stall_after=*/true);
    });
    TempDir dir("brind-page-look");
    const fs::path project = dir.path() / "a-project-with-a-rather-long-folder-name-to-show-in-the-header";
    fs::create_directories(project);
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    Screenshot shot{wd, "look_sizes"};
    json opened = open_code_project(wd, project);
    ASSERT_TRUE(opened.is_string()) << opened.dump();
    EXPECT_EQ(js(wd, "const l = document.querySelector('#view-code .project-path'); return [l.textContent, l.title];"),
              json({project.filename().string(), project.string()}));
    js(wd, "document.getElementById('tab-chat').click();");
    type_and_send(wd, "Go");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("A long line")));
    // A code block names its language and offers a copy; its colours change none of its text.
    const std::string block = "document.querySelectorAll('#view-chat .code-block')[1]";
    ASSERT_TRUE(wait_js(wd, block));
    EXPECT_EQ(js(wd, "const b = " + block + "; return [b.querySelector('.code-lang').textContent, b.querySelector('pre').textContent,"
                     " [...b.querySelectorAll('[class^=tok-]')].map((t) => [t.className, t.textContent]),"
                     " b.querySelector('.code-copy').getAttribute('aria-label')];"),
              json::parse(R"(["cpp", "int n = std::string(\"//x\").size(); // done",
                              [["tok-keyword","int"],["tok-string","\"//x\""],["tok-comment","// done"]], "Copy the cpp code"])"));
    ASSERT_TRUE(wd.set_window_size(width, height));
    ASSERT_TRUE(wait_js(wd, "innerWidth === " + std::to_string(width))) << js(wd, "return innerWidth;").dump();
    for (const std::string screen : {"chat", "code", "settings"}) {
        const json fit = wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            document.getElementById('tab-' + arguments[0]).click();
            requestAnimationFrame(() => requestAnimationFrame(() => {
                // The Stop on screen: the side's own, or the one of the tab bar.
                const stop = [...document.querySelectorAll('button.stop')].find((b) => b.getClientRects().length > 0);
                const r = stop ? stop.getBoundingClientRect() : null;
                const wide = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5)
                    .slice(0, 4).map((e) => e.tagName + '.' + e.className);
                done({ page: document.documentElement.scrollWidth, window: innerWidth, wide,
                       stopInside: !!r && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight,
                       stop: r && [r.left, r.top, r.right, r.bottom] });
            }));
        )JS", {screen});
        EXPECT_LE(fit["page"].get<int>(), fit["window"].get<int>()) << screen << " at " << width << ": " << fit.dump();
        EXPECT_EQ(fit["stopInside"], true) << screen << " at " << width << ": " << fit.dump();
    }
    model.release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageLookFit, ::testing::Values(std::pair{800, 600}, std::pair{1280, 800}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// Every screen, in the light and the dark theme: axe-core finds nothing, of any impact. Each
// run takes a theme and a share of the screens (of the main views, with an answer on screen,
// or of the settings screens), so that no run is long.
struct LookAxeCase {
    std::string theme;
    std::string kind;  // "views" or "settings"
    std::size_t share = 0;
    std::size_t shares = 1;
};

class PageLookAxe : public ::testing::TestWithParam<LookAxeCase> {};

TEST_P(PageLookAxe, ScreensHaveNoViolations) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    BRIND_REQUIRE_AXE();
    const LookAxeCase& c = GetParam();
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        return streamed({"# Heading\n\nSome *text* with `code`.\n\n- one\n- two\n\n> a quote\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
                         "```python\ndef f(x):\n    return x + 1  # comment\n```\n"});
    });
    TempDir dir("brind-page-look");
    WebDriver wd;
    // The theme comes from the stored settings, as the window-look screen keeps it.
    const std::string settings = json{{"provider", "custom-loop"}, {"model", "loop-model"}, {"permission", "full"},
                                      {"approval", "full"}, {"settingsVersion", 4}, {"theme", c.theme}}
                                     .dump();
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"), {.settings = settings})));
    ASSERT_TRUE(wait_js(wd, k_started));
    ASSERT_TRUE(wait_js(wd, "document.documentElement.dataset.theme === arguments[0]", {c.theme}));
    if (c.kind == "views") {
        send_and_wait(wd, "Show me", "chat");
        ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .code-block .tok-keyword')"));
    } else {
        js(wd, "document.getElementById('tab-settings').click();");
    }
    const json all = c.kind == "views"
        ? js(wd, "return [...document.querySelectorAll('.tabs .tab')].map((t) => t.id).filter((id) => id !== 'tab-settings');")
        : js(wd, "return [...document.querySelectorAll('.settings-nav-item')].map((b) => b.id);");
    ASSERT_TRUE(all.is_array() && !all.empty()) << all.dump();
    // Each screen is judged on its own view (the hidden ones hold most of the page's nodes),
    // the tab bar above them once.
    const std::vector<std::string> impacts = {"minor", "moderate", "serious", "critical"};
    if (c.kind == "views" && c.share == 0) {
        EXPECT_EQ(axe_findings(wd, ".app-head", impacts), std::vector<std::string>{}) << c.theme;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i % c.shares != c.share) continue;
        const std::string id = all[i].get<std::string>();
        js(wd, "document.getElementById(arguments[0]).click();", {id});
        const std::string view = c.kind == "views" ? "#view-" + id.substr(4) : "#view-settings";
        EXPECT_EQ(axe_findings(wd, view, impacts), std::vector<std::string>{}) << c.theme << " " << id;
    }
}

std::vector<LookAxeCase> look_axe_cases() {
    std::vector<LookAxeCase> out;
    for (const std::string theme : {"light", "dark"}) {
        for (std::size_t i = 0; i < 2; ++i) out.push_back({theme, "views", i, 2});
        for (std::size_t i = 0; i < 2; ++i) out.push_back({theme, "settings", i, 2});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Themes, PageLookAxe, ::testing::ValuesIn(look_axe_cases()),
                         [](const ::testing::TestParamInfo<LookAxeCase>& info) {
                             return info.param.theme + "_" + info.param.kind + std::to_string(info.param.share + 1);
                         });
