// The finish gate against a real project folder: a temp git repository, the real file,
// command, git and project-check tools behind the real approval gate, and real npm.

#include "agent/step/step_phase.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/step/finish_gate_checks.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/tool_gate.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "state/project_prefs.hpp"
#include "state/settings.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/commands/git_tools.hpp"
#include "tools/commands/project_checks.hpp"
#include "fixtures/files.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

tools::ToolHandlers real_handlers() {
    tools::ToolHandlers handlers;
    handlers.files = tools::file_tool;
    handlers.git = tools::tool_git;
    handlers.commands = [](const tools::ToolContext& ctx, std::string_view name, const json& args) {
        return tools::tool_command(tools::CommandArmServices{}, ctx, name, args);
    };
    handlers.project_check = [](const tools::ToolContext& ctx, std::string_view, const json& args) {
        return tools::tool_check_project(ctx, args);
    };
    return handlers;
}

void run_git(const fs::path& folder, std::vector<std::string> args) {
    process::SpawnOptions options;
    options.argv = {"git", "-c", "user.name=Gate Test", "-c", "user.email=gate@example.invalid"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder.string();
    auto run = process::run(std::move(options), 60s, nullptr);
    ASSERT_TRUE(run && run->status.success()) << args.front() << ": " << (run ? run->err : run.error().message());
}

using brind::testing::put_file;

// One run in a project folder, with the real tools behind the real approval gate at `level`.
// Records the names the dispatcher was given, in order.
struct GateProject {
    brind::testing::TempDir folder{"brind-gate"};
    brind::testing::TempDir checkpoints{"brind-gate-cp"};
    test::Page page;
    tools::ToolDispatcher dispatcher{real_handlers()};
    std::mutex mutex;  // guards dispatched
    std::vector<std::string> dispatched;
    PhaseServices services;
    StepContext ctx;
    RunWorkRecord record;
    RepeatFailureState failures;
    std::vector<llm::ChatMessage> history;
    bool top_level = true;

    explicit GateProject(const std::string& level = "full") {
        state::reset_project_prefs_for_tests();
        state::Settings settings = state::fresh_settings();
        settings.approval = level;
        static int n = 0;
        ctx.session_id = "finish-gate-" + std::to_string(++n);
        ctx.events = page.emitter;
        ctx.app_state = state::AppState::create(settings, std::nullopt);
        ctx.stop = runtime::make_cancel_token();
        ctx.project_folder = folder.path();
        ctx.working_folder = folder.path();
        tools::ToolContext env;
        env.workspace_root = folder.path().string();
        env.session_id = ctx.session_id;
        env.checkpoint_dir = checkpoints.path().string();
        env.stop = ctx.stop;
        ctx.tool_env = env;
        approval::GateServices gate_services;
        gate_services.project_checks = [](const fs::path& f) -> std::optional<std::vector<std::string>> {
            return tools::project_check_command_lines(f);
        };
        services.tools.gate = make_tool_gate(std::move(gate_services));
        services.tools.dispatch = [this](const std::optional<tools::ToolContext>& env, std::string_view name,
                                         const json& args, const runtime::CancelToken& stop) {
            {
                std::lock_guard lock(mutex);
                dispatched.emplace_back(name);
            }
            return dispatcher.run_tool_with_lease(env, stop, name, args);
        };
    }
    ~GateProject() { state::reset_project_prefs_for_tests(); }

    fs::path at(std::string_view relative) const { return folder.path() / relative; }

    void verify_with(std::optional<std::string> test_command) {
        state::ProjectPrefs prefs;
        prefs.verify = true;
        prefs.test_command = std::move(test_command);
        (void)state::store_project_prefs(folder.path().string(), prefs);  // no data folder: kept in memory
    }

    llm::ProviderResult<ToolPhaseResult> step(const std::vector<llm::ToolCall>& calls) {
        PhaseState state{ctx, history, record, failures, top_level, services};
        return run_finish_gate_step(calls, state);
    }

    // One done call; the step's answer must not be an error.
    ToolPhaseResult done(const std::string& summary = "all done") {
        auto result = step({llm::ToolCall{"call_done_" + std::to_string(history.size()), "done", {{"summary", summary}}}});
        EXPECT_TRUE(result) << (result ? "" : result.error().message());
        return result.value_or(ToolPhaseResult{});
    }

    // The nudge the last done call got back: its tool message.
    std::string last_nudge() const {
        if (history.empty() || history.back().role != "tool") return "(no tool message)";
        return history.back().content;
    }

    std::size_t dispatch_count(std::string_view name) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(dispatched, name));
    }
};

bool sent_back(const ToolPhaseResult& r) { return r.goes_on; }

TEST(FinishGate, CallsBeforeDoneRunAndCallsAfterItNever) {
    GateProject run;
    put_file(run.at("notes.txt"), "hello\n");
    auto first = run.step({{"c1", "read_file", {{"path", "notes.txt"}}}, {"c2", "done", {{"summary", "read it"}}}});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->goes_on);
    EXPECT_EQ(first->final.summary, "read it");
    EXPECT_EQ(run.dispatch_count("read_file"), 1u);

    GateProject other;
    put_file(other.at("notes.txt"), "hello\n");
    auto second = other.step({{"c1", "done", {{"summary", "early"}}}, {"c2", "read_file", {{"path", "notes.txt"}}}});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->goes_on);
    EXPECT_EQ(second->final.summary, "early");
    EXPECT_EQ(other.dispatch_count("read_file"), 0u);
    EXPECT_EQ(other.record.tool_calls, 1u);  // the dropped call was never started
}

// The read_file result reaches the history through the shared result handling.
TEST(FinishGate, ACallBeforeDoneLeavesItsToolMessage) {
    GateProject run;
    put_file(run.at("notes.txt"), "hello\n");
    ASSERT_TRUE(run.step({{"c1", "read_file", {{"path", "notes.txt"}}}, {"c2", "done", json::object()}}));
    ASSERT_EQ(run.history.size(), 1u);
    EXPECT_EQ(run.history[0].tool_call_id, "c1");
}

TEST(FinishGate, ASubagentsDoneFinishesAtOnceAndTheChatSidesIsAnOrdinaryCall) {
    GateProject helper;
    helper.top_level = false;
    helper.verify_with("false");
    helper.record.source_changed_unchecked = true;
    helper.record.plan_items = {{"write the parser", tools::PlanStatus::in_progress}};
    ToolPhaseResult finished = helper.done("helper summary");
    EXPECT_FALSE(finished.goes_on);
    EXPECT_EQ(finished.final.summary, "helper summary");
    EXPECT_EQ(helper.dispatch_count("check_project") + helper.dispatch_count("run_command"), 0u);

    GateProject chat;
    chat.ctx.mode = AgentMode::chat;
    chat.ctx.tool_env.reset();
    ToolPhaseResult ordinary = chat.done();
    EXPECT_TRUE(ordinary.goes_on);
    EXPECT_EQ(chat.record.project_checks, 0u);
}

TEST(FinishGate, AFailingProjectCheckSendsBackTwiceThenIsNotRunAgain) {
    GateProject run;
    put_file(run.at("package.json"), R"({"name":"shop","scripts":{"lint":"echo 'src/app.js: error: x is not defined'; exit 1"}})");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        run.record.source_changed_unchecked = true;  // the model wrote a source file again
        EXPECT_TRUE(sent_back(run.done())) << attempt;
        EXPECT_TRUE(run.last_nudge().starts_with(
            "Not finished yet: the project check that runs on done found errors, so the run continues.          Fix "
            "exactly these, then call done again.\n{"))
            << run.last_nudge();
        EXPECT_NE(run.last_nudge().find("x is not defined"), std::string::npos);
        EXPECT_EQ(run.record.project_checks, static_cast<std::uint32_t>(attempt));
        EXPECT_FALSE(run.record.source_changed_unchecked);  // the check clears it, failing or not
        EXPECT_TRUE(run.record.call_failed);
        EXPECT_TRUE(run.record.tool_names.contains("check_project"));
    }
    run.record.source_changed_unchecked = true;
    ToolPhaseResult third = run.done();
    EXPECT_FALSE(third.goes_on);
    EXPECT_EQ(third.final.summary, "all done");
    EXPECT_EQ(run.dispatch_count("check_project"), 2u);
    // Only the done calls' nudges reach the history; the check's own result stays out.
    EXPECT_EQ(run.history.size(), 2u);
}

TEST(FinishGate, AFileRevertedByGitIsSentBackTwiceThenNoted) {
    GateProject run;
    run_git(run.folder.path(), {"init", "-q"});
    put_file(run.at("notes.txt"), "before\n");
    run_git(run.folder.path(), {"add", "notes.txt"});
    run_git(run.folder.path(), {"commit", "-q", "-m", "start"});
    auto wrote = execute_tool_call(SubagentAllowance{}, run.ctx,
                                   {"w1", "write_file", {{"path", "notes.txt"}, {"content", "after\n"}}},
                                   run.services.tools);
    ASSERT_TRUE(wrote && wrote->ok) << (wrote ? wrote->content : wrote.error().message());
    run_git(run.folder.path(), {"checkout", "--", "notes.txt"});

    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_TRUE(sent_back(run.done())) << attempt;
        EXPECT_NE(run.last_nudge().find("notes.txt - back to how it was before this run"), std::string::npos)
            << run.last_nudge();
    }
    ToolPhaseResult third = run.done();
    EXPECT_FALSE(third.goes_on);
    EXPECT_TRUE(third.final.summary.starts_with("all done\n\n**Not confirmed on disk:**\n- notes.txt - back to how"))
        << third.final.summary;
}

TEST(FinishGate, FailingTestsRunByNpmSendBackTwiceThenTheVerifiedNote) {
    GateProject run;
    run_git(run.folder.path(), {"init", "-q"});
    put_file(run.at("package.json"), R"({"name":"shop","scripts":{"test":"echo 'expected 2 but got 3' >&2; exit 1"}})");
    run.verify_with(std::nullopt);  // detected from package.json
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_TRUE(sent_back(run.done())) << attempt;
        const std::string nudge = run.last_nudge();
        EXPECT_TRUE(nudge.starts_with("Not finished yet: Verify before done ran `npm test` and the tests failed, so "
                                      "the run continues.\n"))
            << nudge;
        EXPECT_NE(nudge.find("expected 2 but got 3"), std::string::npos) << nudge;
        EXPECT_TRUE(nudge.ends_with("\nFix what makes them fail - never by weakening, skipping or deleting tests - "
                                    "then call done again."));
    }
    ToolPhaseResult third = run.done();
    EXPECT_FALSE(third.goes_on);
    EXPECT_EQ(third.final.summary,
              "all done\n\n**Verified before done**\n- ✗ Tests failed: `npm test`\n"
              "- Repo state: 1 uncommitted change(s)\n  - `?? package.json`");
    EXPECT_EQ(run.dispatch_count("run_command"), 3u);
    EXPECT_EQ(run.dispatch_count("git_status"), 3u);
    EXPECT_EQ(run.record.test_nudges, 2u);
    // The loop-made calls are counted like the model's.
    EXPECT_EQ(run.record.tool_calls, 3u + 6u);
}

TEST(FinishGate, ThirteenUncommittedFilesListTwelveAndHowManyMore) {
    GateProject run;
    run_git(run.folder.path(), {"init", "-q"});
    run.verify_with(std::nullopt);
    run.record.changed_files = 1;
    for (int i = 1; i <= 13; ++i) put_file(run.at((i < 10 ? "f0" : "f") + std::to_string(i) + ".txt"), "x");
    ToolPhaseResult result = run.done("s");
    EXPECT_FALSE(result.goes_on);
    std::string expected =
        "s\n\n**Verified before done**\n- ✓ 1 changed file saved on disk as written\n"
        "- – No test command found for this project (set one in the project menu)\n"
        "- Repo state: 13 uncommitted change(s)\n";
    for (int i = 1; i <= 12; ++i) expected += "  - `?? " + std::string(i < 10 ? "f0" : "f") + std::to_string(i) + ".txt`\n";
    expected += "  - …and 1 more";
    EXPECT_EQ(result.final.summary, expected);
}

TEST(FinishGate, RepoStateLinesReadOnlyTheStdoutText) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "- ✓ Repo state: nothing uncommitted"},
        {R"({"ok":true,"stdout":42})", "- ✓ Repo state: nothing uncommitted"},
        // Read strictly: a key twice makes it no result at all.
        {R"({"ok":true,"stdout":"","stdout":" M a.js\n"})", "- ✓ Repo state: nothing uncommitted"},
        {R"({"ok":true,"stdout":"\n   \n"})", "- ✓ Repo state: nothing uncommitted"},
        {R"({"ok":true,"stdout":" M src/a.js\n\n?? b.txt\n"})",
         "- Repo state: 2 uncommitted change(s)\n  - `M src/a.js`\n  - `?? b.txt`"},
    };
    for (const auto& [content, lines] : cases) EXPECT_EQ(repo_state_lines(content), lines) << content;
}

TEST(FinishGate, TheLoopMadeTestCommandWaitsForTheApprovalGate) {
    GateProject run("ask");
    run.verify_with("npm test");
    auto step = std::async(std::launch::async, [&] { return run.step({{"d1", "done", json::object()}}); });
    json confirm;
    for (auto until = std::chrono::steady_clock::now() + 20s; confirm.is_null() && std::chrono::steady_clock::now() < until;) {
        if (auto events = run.page.of("confirm"); !events.empty()) confirm = events.front();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(confirm.value("tool", ""), "run_command");
    EXPECT_EQ(confirm.value("full", ""), "npm test");
    run.ctx.stop->raise();
    ASSERT_EQ(step.wait_for(20s), std::future_status::ready);
    auto result = step.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
    EXPECT_EQ(run.dispatch_count("run_command"), 0u);
}

TEST(FinishGate, StopWhileTheTestCommandRunsEndsTheGateAndItsProcessGroup) {
    GateProject run;
    run.verify_with("echo $$ > pgid.txt; exec sleep 10");
    auto step = std::async(std::launch::async, [&] { return run.step({{"d1", "done", json::object()}}); });
    pid_t group = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; group == 0 && std::chrono::steady_clock::now() < until;) {
        std::ifstream in(run.at("pgid.txt"));
        if (!(in >> group)) group = 0;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(group, 1);
    run.ctx.stop->raise();
    ASSERT_EQ(step.wait_for(8s), std::future_status::ready);
    auto result = step.get();
    ASSERT_FALSE(result) << run.last_nudge();
    EXPECT_EQ(result.error().message(), "cancelled");
    for (const json& event : run.page.of("tool_result"))
        EXPECT_FALSE(event.value("id", "").starts_with("call_bm_verify_run_command")) << event.dump();
    EXPECT_TRUE(run.history.empty());
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < until;) {
        gone = ::kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "process group " << group << " still there";
}

TEST(FinishGate, StopDuringABlockedPageCheckDoesNotWaitForIt) {
    GateProject run;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    run.services.check_app_page = [&entered, released](const tools::ToolContext&, const runtime::CancelToken&) {
        entered.set_value();
        released.wait_for(60s);
        return std::optional<PageCheckResult>(PageCheckResult{"http://localhost:5173/", {}});
    };
    auto step = std::async(std::launch::async, [&] { return run.step({{"d1", "done", json::object()}}); });
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    run.ctx.stop->raise();
    const auto ready = step.wait_for(10s);
    release.set_value();
    ASSERT_EQ(ready, std::future_status::ready);
    auto result = step.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
}

TEST(FinishGate, APageWithProblemsIsSentBackTwiceThenNotedAsStillBroken) {
    GateProject run;
    std::optional<PageCheckResult> page = PageCheckResult{"http://localhost:5173/", {"TypeError: x is undefined", "404 /app.css"}};
    run.services.check_app_page = [&page](const tools::ToolContext&, const runtime::CancelToken&) { return page; };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_TRUE(sent_back(run.done())) << attempt;
        EXPECT_EQ(run.last_nudge(),
                  "Not finished yet: the app opened `http://localhost:5173/` in a browser and it is broken, so the run "
                  "continues.\n- TypeError: x is undefined\n- 404 /app.css\nFix each one in the code (never by hiding "
                  "the error), then call done again.");
    }
    const auto notices = run.page.of("notice");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].value("text", ""),
              "Opened http://localhost:5173/ to check it: 2 problem(s) - sent back to fix before finishing.");
    EXPECT_EQ(run.done().final.summary,
              "all done\n\n**Page check: still broken**\n- TypeError: x is undefined\n- 404 /app.css");

    page->problems.clear();
    EXPECT_EQ(run.done().final.summary,
              "all done\n\n**Page check**\n- ✓ `http://localhost:5173/` opens with no errors and shows content");
    page.reset();
    EXPECT_EQ(run.done().final.summary, "all done");
}

TEST(FinishGate, TheLookCheckAsksForALookTwiceOnTheHouseModelOnly) {
    GateProject run;
    state::ModelRoute route;
    route.model = std::string(k_look_check_model);
    run.ctx.run_client = std::make_shared<RunClient>(route, nullptr, "high", false, false, std::make_shared<llm::RuntimeKeys>());
    run.ctx.tools = json::array({{{"type", "function"}, {"function", {{"name", "take_screenshot"}}}}});
    run.ctx.prompt = "Build a 3d scene of a wristwatch";
    ASSERT_TRUE(sent_back(run.done()));
    EXPECT_EQ(run.last_nudge(), first_look_text());
    EXPECT_TRUE(first_look_text().starts_with("Not finished yet: you have not looked at what you made."));
    run.record.visual_checks = 1;
    ASSERT_TRUE(sent_back(run.done()));
    EXPECT_EQ(run.last_nudge(), second_look_text());
    EXPECT_FALSE(run.done().goes_on);  // two looks asked for: no third

    GateProject other;
    route.model = "gemini-4-argon";
    other.ctx.run_client = std::make_shared<RunClient>(route, nullptr, "high", false, false, std::make_shared<llm::RuntimeKeys>());
    other.ctx.tools = run.ctx.tools;
    other.ctx.prompt = run.ctx.prompt;
    EXPECT_FALSE(other.done().goes_on);
}

}  // namespace
}  // namespace brind::agent
