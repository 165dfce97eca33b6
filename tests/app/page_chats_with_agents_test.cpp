// The chats of the real page on outside coding agents: a new chat's turn goes to the bridge,
// the agent's session, separate copy and models stay with its chat when it is reopened and
// after a restart, and what the agent's program says, asks and writes is shown in the turn.
#include "app/page_chats.hpp"
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "fixtures/eventually.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brind::page_testing;

namespace fs = std::filesystem;

namespace {

// A project folder with one commit, which a separate copy can be made of.
void make_git_project(const fs::path& project) {
    fs::create_directories(project);
    write_file(project / "readme.txt", "hello\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-qm", "first"}}) {
        std::vector<std::string> argv = {"git", "-C", project.string(), "-c", "user.email=t@example.com",
                                         "-c", "user.name=T"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(brind::process::run({.argv = argv}, std::chrono::seconds(60), nullptr));
    }
}

// The Claude Code row of the agent list, on the stand-in that replays the real program's lines.
json claude_stand_in_row(const std::vector<std::pair<std::string, std::string>>& env) {
    json vars = json::array();
    for (const auto& [name, value] : env) vars.push_back({{"name", name}, {"value", value}, {"sensitive", false}});
    return json::array({{
        {"id", "claude"}, {"driver", "claude"}, {"displayName", ""}, {"accentColor", ""}, {"enabled", true},
        {"binaryPath", std::string(BRIND_TEST_PROGRAMS) + "/claude_stream_stand_in.py"}, {"homePath", ""},
        {"shadowHomePath", ""}, {"autoCompactWindow", ""}, {"launchArgs", ""}, {"environment", vars},
    }});
}

// The agent menu asks for the installed agents as it takes the focus.
void pick_agent(WebDriver& wd, const std::string& side, const std::string& agent) {
    js(wd, "document.querySelector('#view-' + arguments[0] + ' .bridge-agent').dispatchEvent(new Event('focus'));", {side});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-' + arguments[0] + ' .bridge-agent option[value=\"' + arguments[1] + '\"]')",
                        {side, agent}));
    js(wd, R"JS(
        const s = document.querySelector('#view-' + arguments[0] + ' .bridge-agent');
        s.value = arguments[1];
        s.dispatchEvent(new Event('change', { bubbles: true }));
    )JS", {side, agent});
}

// The stored file of the chat `id`, on whichever side it is.
json stored_chat(WebDriver& wd, const std::string& id) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_folder(wd) / "threads", ec))
        if (e.path().filename().string().ends_with("__" + id + ".json")) return read_json(e.path());
    return json();
}

// A launcher that puts the files of `saved` into the data folder before the program starts.
std::string launcher_with_data(const TempDir& dir, const WireServer& model, const fs::path& saved) {
    const std::string inner = make_launcher(dir, model);
    const auto path = dir.path() / "launch-with-data.sh";
    write_file(path, "#!/bin/sh\n"
                     "d=\"$XDG_DATA_HOME/com.tessevarn.brindlemarsh\"\n"
                     "mkdir -p \"$d\" && cp -a " + shell_quote(saved.string()) + "/. \"$d/\" || exit 1\n"
                     "exec " + shell_quote(inner) + " \"$@\"\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
}

// The arguments of the first start of the Claude stand-in for a turn (a probe is started
// without a permission prompt), from its log; null before there is one.
json turn_args(const fs::path& log) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const json args = json::parse(line, nullptr, false);
        if (args.is_array() && std::find(args.begin(), args.end(), "--permission-prompt-tool") != args.end()) return args;
    }
    return json();
}

}  // namespace

// A new chat on an outside agent: the agent menu lists what Bridge knows, sending goes to the
// bridge, and its answer ends the turn: here the program ends at once, so the turn fails on
// the program, not for want of a driver.
TEST_F(PageChats, ANewChatOnAnOutsideAgentSendsItsTurnToTheBridge) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    write_file(data_folder(wd) / "bridge-providers.json",
               R"([{"id":"pi","driver":"pi","displayName":"","accentColor":"","enabled":true,)"
               R"("binaryPath":"/bin/true","homePath":"","shadowHomePath":"","autoCompactWindow":"","launchArgs":"",)"
               R"("environment":[]}])");
    // The menu asks for the installed agents again as it takes the focus.
    js(wd, "document.querySelector('#view-chat .bridge-agent').dispatchEvent(new Event('focus'));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .bridge-agent option[value=\"pi\"]')"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .bridge-agent option[value=\"pi\"]').textContent;"),
              "Pi");
    js(wd, R"JS(
        const s = document.querySelector('#view-chat .bridge-agent');
        s.value = 'pi';
        s.dispatchEvent(new Event('change', { bubbles: true }));
    )JS");
    type_and_send(wd, "hello there");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .failure-text')"));
    const std::string failure =
        js(wd, "return document.querySelector('#view-chat .failure-text').textContent;").get<std::string>();
    EXPECT_NE(failure.find("The coding agent"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("cannot talk to"), std::string::npos) << failure;
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .bridge-agent').disabled;"), true)
        << "the chat keeps the agent it started on";
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), true);
}

// A chat on Claude Code from the agent menu: the program's permission request comes up as the
// confirm dialog with the command, Deny sends the deny line, and Stop ends the next turn. The
// program here replays the real program's recorded lines (the real one runs offline only in
// the bridge tests' network namespace).
TEST_F(PageChats, AClaudeCodeChatAsksForTheCommandAndStopEndsItsTurn) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "chats_claude_bridged"};
    const auto log = wd.home() / "claude-stand-in.log";
    std::filesystem::remove(log);
    const nlohmann::json row = nlohmann::json::array({{
        {"id", "claude"}, {"driver", "claude"}, {"displayName", ""}, {"accentColor", ""}, {"enabled", true},
        {"binaryPath", std::string(BRIND_TEST_PROGRAMS) + "/claude_stream_stand_in.py"}, {"homePath", ""},
        {"shadowHomePath", ""}, {"autoCompactWindow", ""}, {"launchArgs", ""},
        {"environment", {{{"name", "BRIND_CLAUDE_STAND_IN_LOG"}, {"value", log.string()}, {"sensitive", false}}}},
    }});
    write_file(data_folder(wd) / "bridge-providers.json", row.dump());
    js(wd, "document.querySelector('#view-chat .bridge-agent').dispatchEvent(new Event('focus'));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .bridge-agent option[value=\"claude\"]')"));
    js(wd, R"JS(
        const s = document.querySelector('#view-chat .bridge-agent');
        s.value = 'claude';
        s.dispatchEvent(new Event('change', { bubbles: true }));
    )JS");
    // A chat-side agent works in the home folder, and the header says so.
    EXPECT_EQ(js(wd, "const f = document.querySelector('#view-chat .bridge-folder'); return f.hidden ? '' : f.textContent;"),
              "Works in your home folder");
    type_and_send(wd, "Make the file.");
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-title').textContent;"), "Run a command");
    EXPECT_NE(js(wd, "return document.querySelector('#confirm-dialog').textContent;").get<std::string>().find(
                  "touch made-by-model.txt"),
              std::string::npos);
    EXPECT_EQ(js(wd, "const c = document.querySelector('#confirm-dialog .confirm-preview .tool-command'); return c && c.textContent;"),
              "$ touch made-by-model.txt") << "the command is drawn as a command card draws it";
    js(wd, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('confirm-overlay').hidden"));
    // Whether the program has read a line holding every one of `words`.
    const auto read_line_with = [&](std::vector<std::string> words) {
        return [&log, words = std::move(words)] {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);)
                if (std::ranges::all_of(words, [&](const std::string& w) { return line.find(w) != std::string::npos; }))
                    return true;
            return false;
        };
    };
    ASSERT_TRUE(brind::testing::eventually(read_line_with({"\"control_response\"", "\"deny\""})))
        << "no deny line reached the program";
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .stop').hidden"));
    EXPECT_NE(js(wd, "return document.querySelector('#view-chat').textContent;").get<std::string>().find("Understood, I left it."),
              std::string::npos);

    // The second turn streams and waits; Stop interrupts it and the turn ends. The window
    // the program reported with its first result feeds the context meter.
    type_and_send(wd, "Talk slowly.");
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-chat .stop').hidden"));
    EXPECT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-status').textContent.includes(' of 1,000,000 tokens')"))
        << js(wd, "return document.querySelector('#view-chat .chat-status').textContent;").dump();
    // What is typed meanwhile stays in the box, and the page says why.
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .send').textContent;"), "Send");
    type_and_send(wd, "And one more thing.");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#notices .notice-toast')].some((n) => n.textContent.includes('takes no steering'))"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .composer-input').value;"), "And one more thing.");
    js(wd, "document.querySelector('#view-chat .composer-input').value = '';");
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .stop').hidden")) << "Stop did not end the turn";
    EXPECT_TRUE(brind::testing::eventually(read_line_with({"\"interrupt\""}))) << "no interrupt reached the program";
}

// A bridged chat in a separate copy: the choice beside the agent menu makes the copy before
// the first turn, the agent's file lands in the copy only, the bar counts it after the turn,
// Keep applies it to the project and Discard throws a second chat's copy away.
TEST_F(PageChats, ABridgedChatInASeparateCopyIsKeptOrDiscarded) {
    TempDir dir("brind-page-copies");
    const fs::path project = dir.path() / "project";
    ASSERT_NO_FATAL_FAILURE(make_git_project(project));
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "chats_separate_copy"};
    const nlohmann::json row = nlohmann::json::array({{
        {"id", "claude"}, {"driver", "claude"}, {"displayName", ""}, {"accentColor", ""}, {"enabled", true},
        {"binaryPath", std::string(BRIND_TEST_PROGRAMS) + "/claude_stream_stand_in.py"}, {"homePath", ""},
        {"shadowHomePath", ""}, {"autoCompactWindow", ""}, {"launchArgs", ""},
        {"environment", {{{"name", "BRIND_CLAUDE_STAND_IN_WRITE"}, {"value", "made.txt"}, {"sensitive", false}}}},
    }});
    write_file(data_folder(wd) / "bridge-providers.json", row.dump());
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    const std::string bar = "document.querySelector('#view-code .copy-bar')";
    // One chat's turn in a fresh copy, ended by denying the agent's command; the copy's folder.
    const auto turn_in_copy = [&]() -> std::string {
        [&] { ASSERT_NO_FATAL_FAILURE(pick_agent(wd, "code", "claude")); }();
        [&] { ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code .separate-copy-choice').hidden")); }();
        js(wd, "document.querySelector('#view-code [data-action=separate-copy]').click();");
        type_and_send(wd, "Make the file.", "code");
        [&] { ASSERT_TRUE(wait_js(wd, k_dialog_takes_input)); }();
        js(wd, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
        [&] { ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .stop').hidden")); }();
        [&] { ASSERT_TRUE(wait_js(wd, bar + ".dataset.changed === '1'")) << js(wd, "return document.querySelector('#view-code .chat-host').innerText + ' | ' + (" + bar + " ? " + bar + ".outerHTML : 'no bar');").dump(); }();
        const json status = wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            const chat = document.querySelector('#view-code .chat-host').dataset.session;
            window.__brind.invoke('bridge_copy_status', { chat }).then((i) => done(i.path), (e) => done(''));
        )JS");
        return status.is_string() ? status.get<std::string>() : std::string();
    };

    const fs::path kept_copy = turn_in_copy();
    ASSERT_FALSE(kept_copy.empty());
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .bridge-folder').dataset.folder;"), kept_copy.string())
        << "the header names the folder the agent works in";
    EXPECT_TRUE(fs::exists(kept_copy / "made.txt"));
    EXPECT_FALSE(fs::exists(project / "made.txt")) << "the agent worked in the copy";
    // The copy's change, drawn as an edit card draws one, before it is kept.
    js(wd, "document.querySelector('#view-code [data-action=copy-diff]').click();");
    const std::string diff = "document.querySelector('#view-code .copy-diff-file[data-path=\"made.txt\"] .tool-diff')";
    ASSERT_TRUE(wait_js(wd, diff)) << js(wd, "return document.querySelector('#view-code .copy-diff').textContent;").dump();
    EXPECT_TRUE(js(wd, "return [...(" + diff + ").querySelectorAll('.diff-ins .diff-text')].map((t) => t.textContent).join('|');")
                    .get<std::string>()
                    .starts_with("+written by "));
    js(wd, "document.querySelector('#view-code [data-action=copy-keep]').click();");
    ASSERT_TRUE(wait_js(wd, bar + ".textContent.startsWith('Kept 1 file')")) << js(wd, "return " + bar + ".textContent;").dump();
    EXPECT_EQ(js(wd, "return ['copy-keep', 'copy-discard', 'copy-diff'].map((a) => document.querySelector('#view-code [data-action=' + a + ']').hidden);"),
              json({true, true, true})) << "a kept copy offers nothing more";
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code .copy-diff').hidden;"), true);
    const std::string kept_bytes = brind::files::read_file(project / "made.txt").value_or("<missing>");
    EXPECT_TRUE(kept_bytes.starts_with("written by ")) << kept_bytes;
    EXPECT_FALSE(fs::exists(kept_copy));

    js(wd, "document.querySelector('#view-code [data-action=new-chat]').click();");
    const fs::path thrown_copy = turn_in_copy();
    ASSERT_FALSE(thrown_copy.empty());
    js(wd, "document.querySelector('#view-code [data-action=copy-discard]').click();");
    ASSERT_TRUE(wait_js(wd, bar + ".textContent.includes('discarded')")) << js(wd, "return " + bar + ".textContent;").dump();
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code [data-action=copy-discard]').hidden;"), true);
    EXPECT_FALSE(fs::exists(thrown_copy));
    EXPECT_EQ(brind::files::read_file(project / "made.txt").value_or("<missing>"), kept_bytes);
}

// A bridged chat keeps its agent: its file holds the agent, the agent's session and its copy;
// the list names the agent; reopened after another chat, and again after a restart, it is
// still on that agent with its copy's Keep and Discard, its stopped turn is still there, and
// its next turn resumes the agent's session.
TEST_F(PageChats, ABridgedChatKeepsItsAgentSessionAndCopyWhenReopenedAndAfterARestart) {
    // Its own program: the program is started again on what the first one stored.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-bridged-lasts");
    const fs::path project = dir.path() / "project";
    ASSERT_NO_FATAL_FAILURE(make_git_project(project));
    const fs::path args_log = dir.path() / "claude-args.log";
    const json row = claude_stand_in_row({{"BRIND_CLAUDE_STAND_IN_WRITE", "made.txt"},
                                          {"BRIND_CLAUDE_STAND_IN_ARGS", args_log.string()}});
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    const std::string bar = "document.querySelector('#view-code .copy-bar')";
    const std::string row_js = "[...document.querySelectorAll('#view-code .chat-row')].find((r) => r.dataset.id === arguments[0])";
    const std::string recorded_session = "0624837a-36bf-4507-a9ba-af5d7a67de1d";
    // The chat `id` opened from the list comes back on its agent with its copy's bar.
    const auto reopen = [&](WebDriver& wd, const std::string& id) {
        ASSERT_TRUE(wait_js(wd, row_js, {id}));
        js(wd, row_js + ".querySelector('.chat-open').click();", {id});
        ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .chat-host').dataset.session === arguments[0]", {id}));
        ASSERT_TRUE(wait_js(wd, "!" + bar + ".hidden && " + bar + ".dataset.changed === '1'"))
            << js(wd, "return " + bar + ".outerHTML;").dump();
        EXPECT_EQ(js(wd, "return document.querySelector('#view-code .bridge-agent').value;"), "claude");
        EXPECT_EQ(js(wd, "return document.querySelector('#view-code .bridge-agent').disabled;"), true);
        EXPECT_NE(js(wd, "return document.querySelector('#view-code .log').textContent;").get<std::string>().find("Talk slowly."),
                  std::string::npos) << "the stopped turn's message is gone";
    };
    const fs::path saved = dir.path() / "saved";
    std::string id;
    fs::path copy;
    {
        WebDriver first;
        ASSERT_NO_FATAL_FAILURE(open_page(first, dir, model));
        write_file(data_folder(first) / "bridge-providers.json", row.dump());
        ASSERT_TRUE(open_code_project(first, project).is_string());
        ASSERT_NO_FATAL_FAILURE(pick_agent(first, "code", "claude"));
        ASSERT_TRUE(wait_js(first, "!document.querySelector('#view-code .separate-copy-choice').hidden"));
        js(first, "document.querySelector('#view-code [data-action=separate-copy]').click();");
        type_and_send(first, "Make the file.", "code");
        ASSERT_TRUE(wait_js(first, k_dialog_takes_input));
        js(first, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
        ASSERT_TRUE(wait_js(first, "document.querySelector('#view-code .stop').hidden"));
        // A second turn, stopped while it streams.
        type_and_send(first, "Talk slowly.", "code");
        ASSERT_TRUE(wait_js(first, "!document.querySelector('#view-code .stop').hidden"));
        js(first, "document.querySelector('#view-code .stop').click();");
        ASSERT_TRUE(wait_js(first, "document.querySelector('#view-code .stop').hidden"));
        id = js(first, "return document.querySelector('#view-code .chat-host').dataset.session;").get<std::string>();
        ASSERT_TRUE(WebDriver::wait_until([&] {
            return stored_chat(first, id).dump().find("Talk slowly.") != std::string::npos;
        })) << stored_chat(first, id).dump();
        const json thread = stored_chat(first, id);
        EXPECT_EQ(thread.value("bridgeAgent", ""), "claude");
        EXPECT_EQ(thread.value("bridgeSession", ""), recorded_session);
        copy = thread.value("bridgeCopy", "");
        ASSERT_FALSE(copy.empty()) << thread.dump();
        EXPECT_TRUE(fs::exists(copy / "made.txt"));
        // The list names the agent the chat runs on.
        ASSERT_TRUE(wait_js(first, row_js + " && " + row_js + ".querySelector('.chat-agent')", {id}));
        EXPECT_EQ(js(first, "return " + row_js + ".querySelector('.chat-agent').textContent;", {id}), "Claude Code");

        js(first, "document.querySelector('#view-code [data-action=new-chat]').click();");
        ASSERT_TRUE(wait_js(first, bar + ".hidden"));
        ASSERT_NO_FATAL_FAILURE(reopen(first, id));
        // A fork keeps the agent but never works in this chat's copy.
        js(first, row_js + ".querySelector('[data-action=fork]').click();", {id});
        const std::string fork_row = "[...document.querySelectorAll('#view-code .chat-row')].find((r) => "
                                     "r.querySelector('.chat-title').textContent.endsWith('(fork)'))";
        ASSERT_TRUE(wait_js(first, fork_row));
        js(first, fork_row + ".querySelector('.chat-open').click();");
        ASSERT_TRUE(wait_js(first, "document.querySelector('#view-code .chat-host').dataset.session !== arguments[0]", {id}));
        EXPECT_TRUE(wait_js(first, bar + ".hidden && document.querySelector('#view-code .bridge-folder').dataset.folder === arguments[0]",
                            {project.string()}))
            << js(first, "return document.querySelector('#view-code .bridge-folder').dataset.folder;").dump();
        EXPECT_EQ(js(first, "return document.querySelector('#view-code .bridge-agent').value;"), "claude");
        ASSERT_NO_FATAL_FAILURE(reopen(first, id));
        fs::create_directories(saved);
        fs::copy(data_folder(first) / "threads", saved / "threads", fs::copy_options::recursive);
        fs::copy_file(data_folder(first) / "bridge-providers.json", saved / "bridge-providers.json");
    }

    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(launcher_with_data(dir, model, saved)));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .composer-input')"));
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    ASSERT_NO_FATAL_FAILURE(reopen(wd, id));
    std::filesystem::remove(args_log);
    type_and_send(wd, "Go on.", "code");
    ASSERT_TRUE(WebDriver::wait_until([&] { return !turn_args(args_log).is_null(); })) << "the agent was not started";
    const json args = turn_args(args_log);
    const auto resume = std::find(args.begin(), args.end(), "--resume");
    ASSERT_NE(resume, args.end()) << args.dump();
    EXPECT_EQ(*std::next(resume), recorded_session);
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    js(wd, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .stop').hidden"));
    // The copy is still the chat's: Discard ends it.
    js(wd, "document.querySelector('#view-code [data-action=copy-discard]').click();");
    ASSERT_TRUE(wait_js(wd, bar + ".textContent.includes('discarded')")) << js(wd, "return " + bar + ".textContent;").dump();
    EXPECT_FALSE(fs::exists(copy));
}

// While an outside agent is chosen the composer offers that agent's own models (from the
// program's model list) with their efforts and fast mode, the built-in provider's picker is
// gone, the Next-turn line names the agent, and the turn starts the program with the picked
// model, effort and fast mode only.
TEST_F(PageChats, AnOutsideAgentsChatPicksAmongThatAgentsOwnModels) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const auto args_log = wd.home() / "claude-models-args.log";
    std::filesystem::remove(args_log);
    const json models = json::array({
        {{"value", "quick-model"}, {"displayName", "Quick"}, {"description", "the small one"}},
        {{"value", "deep-model"}, {"displayName", "Deep"}, {"supportedEffortLevels", {"low", "high"}},
         {"supportsFastMode", true}},
    });
    write_file(data_folder(wd) / "bridge-providers.json",
               claude_stand_in_row({{"BRIND_CLAUDE_STAND_IN_MODELS", models.dump()},
                                    {"BRIND_CLAUDE_STAND_IN_ARGS", args_log.string()}}).dump());
    ASSERT_NO_FATAL_FAILURE(pick_agent(wd, "chat", "claude"));
    const std::string picker = "document.querySelector('#view-chat .bridge-model')";
    ASSERT_TRUE(wait_js(wd, picker + ".options.length === 3")) << js(wd, "return " + picker + ".outerHTML;").dump();
    EXPECT_EQ(js(wd, "return [..." + picker + ".options].map((o) => o.textContent);"),
              json({"The agent's default model", "Quick", "Deep"}));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .provider').hidden;"), true);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .model-line').textContent;"),
              "Next turn: Claude Code · its default model");
    js(wd, "const s = " + picker + "; s.value = 'deep-model'; s.dispatchEvent(new Event('change'));");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .bridge-effort').hidden;"), false);
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .bridge-effort option')].map((o) => o.value);"),
              json({"", "low", "high", "ultrathink"}));
    js(wd, "const s = document.querySelector('#view-chat .bridge-effort'); s.value = 'high'; s.dispatchEvent(new Event('change'));");
    js(wd, "document.querySelector('#view-chat [data-action=bridge-fast]').click();");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .model-line').textContent;"),
              "Next turn: Claude Code · Deep (high effort, fast)");
    type_and_send(wd, "Make the file.");
    ASSERT_TRUE(WebDriver::wait_until([&] { return !turn_args(args_log).is_null(); })) << "the agent was not started";
    const json args = turn_args(args_log);
    const auto after = [&](const std::string& flag) {
        const auto at = std::find(args.begin(), args.end(), flag);
        return at == args.end() || std::next(at) == args.end() ? json() : *std::next(at);
    };
    EXPECT_EQ(after("--model"), "deep-model") << args.dump();
    EXPECT_EQ(after("--effort"), "high") << args.dump();
    EXPECT_EQ(after("--settings"), R"({"fastMode":true})") << args.dump();
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    js(wd, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .stop').hidden"));
    // A new chat on this program's own agent has the provider's picker back.
    js(wd, "document.querySelector('#view-chat [data-action=new-chat]').click();");
    js(wd, "const s = document.querySelector('#view-chat .bridge-agent'); s.value = ''; s.dispatchEvent(new Event('change'));");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .provider').hidden;"), false);
    EXPECT_EQ(js(wd, "return " + picker + ".closest('.bridge-models').hidden;"), true);
}

// A program that fails at its start with a flood on its standard error: the chat quotes its
// last lines, each cut short, keeps the whole output behind Details, and the agent menu marks
// the program as one that could not start.
TEST_F(PageChats, AProgramThatFailsAtStartIsQuotedShortWithTheRestBehindDetails) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const fs::path program = wd.home() / "failing-agent.sh";
    write_file(program, "#!/bin/sh\n"
                        "for i in 1 2 3 4 5; do echo \"line $i\" >&2; done\n"
                        "head -c 65631 /dev/zero | tr '\\0' m >&2; echo >&2\n"
                        "echo 'line 7' >&2; echo 'line 8' >&2\n"
                        "exit 1\n");
    ::chmod(program.c_str(), 0755);
    json row = claude_stand_in_row({});
    row[0]["id"] = "failing";
    row[0]["binaryPath"] = program.string();
    write_file(data_folder(wd) / "bridge-providers.json", row.dump());
    ASSERT_NO_FATAL_FAILURE(pick_agent(wd, "chat", "failing"));
    type_and_send(wd, "hello there");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .failure-text')"));
    const std::string shown = js(wd, "return document.querySelector('#view-chat .failure-text').textContent;").get<std::string>();
    EXPECT_TRUE(shown.starts_with("The coding agent stopped without an answer:")) << shown.substr(0, 500);
    EXPECT_LT(shown.size(), 1000u) << shown.substr(0, 500);
    EXPECT_NE(shown.find("line 8"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("line 1"), std::string::npos) << shown;
    const std::string details =
        js(wd, "const d = document.querySelector('#view-chat .failure-details pre'); return d ? d.textContent : '';").get<std::string>();
    EXPECT_NE(details.find(std::string(1000, 'm')), std::string::npos) << details.substr(0, 300);
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .bridge-agent option[value=failing]').textContent;"),
              "Claude Code (could not start)");
}

// An outside agent's Write of a file that does not exist yet asks to "Create a file" and
// shows the text it would write, as a built-in write does.
TEST_F(PageChats, AnOutsideAgentsWriteOfANewFileShowsItsText) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const fs::path target = wd.home() / "new-note.txt";
    fs::remove(target);
    const json tool = {{"name", "Write"}, {"input", {{"file_path", target.string()}, {"content", "first line of the note\n"}}}};
    write_file(data_folder(wd) / "bridge-providers.json", claude_stand_in_row({{"BRIND_CLAUDE_STAND_IN_TOOL", tool.dump()}}).dump());
    ASSERT_NO_FATAL_FAILURE(pick_agent(wd, "chat", "claude"));
    type_and_send(wd, "Write the note.");
    ASSERT_TRUE(wait_js(wd, k_dialog_takes_input));
    EXPECT_EQ(js(wd, "return document.querySelector('#confirm-dialog .confirm-title').textContent;"), "Create a file");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#confirm-dialog .confirm-preview')"));
    EXPECT_NE(js(wd, "return document.querySelector('#confirm-dialog .confirm-preview').textContent;").get<std::string>().find(
                  "first line of the note"),
              std::string::npos) << js(wd, "return document.querySelector('#confirm-dialog').innerHTML;").dump();
    js(wd, "document.querySelector('#confirm-dialog button[data-answer=\"deny\"]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .stop').hidden"));
}

// A call told again with its name and input (an outside agent's "shell" whose command comes
// in a later update) redraws its card's title and body; an empty name keeps the title.
TEST_F(PageChats, ACallToldAgainRedrawsItsCardsTitleAndBody) {
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        return streamed({"Working "}, /*stall_after=*/true);
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    js(wd, "document.querySelector('#view-chat [data-action=new-chat]').click();");
    type_and_send(wd, "Look around");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Working")));
    const std::string session = chat_session(wd);
    using brind::agent::AgentEvent;
    emit_backend_event(wd, session, AgentEvent::ToolCall{"c4", "shell", json::object(), 0, std::nullopt});
    const std::string card = "document.querySelector('#view-chat .tool[data-tool-id=c4]')";
    ASSERT_TRUE(wait_js(wd, card));
    emit_backend_event(wd, session, AgentEvent::ToolCall{"c4", "run_command", json{{"command", "ls -la"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, card + ".querySelector('.tool-name').textContent === 'run_command'"));
    EXPECT_EQ(js(wd, "return " + card + ".querySelector('.tool-target').textContent;"), "ls -la");
    EXPECT_EQ(js(wd, "return " + card + ".querySelector('.tool-detail .tool-command').textContent;"), "$ ls -la");
    emit_backend_event(wd, session, AgentEvent::ToolCall{"c4", "", json{{"command", "ls -la /w"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, card + ".querySelector('.tool-target').textContent === 'ls -la /w'"));
    EXPECT_EQ(js(wd, "return " + card + ".querySelector('.tool-name').textContent;"), "run_command");
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .tool[data-tool-id=c4]').length;"), 1);
    js(wd, "document.querySelector('#view-chat .stop').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .stop').hidden"));
}
