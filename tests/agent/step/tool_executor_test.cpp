#include "agent/step/tool_executor.hpp"
#include "agent/step/research_seams.hpp"
#include "search/research_session.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent/turn/run_hooks_builder.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/plan/plan_tool.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "agent/step_inputs.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using tools::ToolOutcome;

// What the executor handed on: every gate question and every dispatched call.
struct Recorder {
    struct Dispatched {
        std::string name;
        json arguments;
        std::optional<tools::ToolContext> env;
    };
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> gated;
    std::vector<Dispatched> dispatched;
    ToolOutcome reply{"Done", "tool output", std::nullopt, true};
    std::optional<ToolOutcome> refusal;  // what the gate answers; nothing: go ahead
    bool gate_cancels = false;

    ToolServices services(bool with_gate = true) {
        ToolServices s;
        if (with_gate)
            s.gate = [this](std::string_view name, const StepContext&,
                            const json& args) -> llm::ProviderResult<std::optional<ToolOutcome>> {
                std::lock_guard lock(mutex);
                gated.emplace_back(std::string(name), args);
                if (gate_cancels) return fail("cancelled");
                return refusal;
            };
        s.dispatch = [this](const std::optional<tools::ToolContext>& env, std::string_view name, const json& args,
                            const runtime::CancelToken&) {
            std::lock_guard lock(mutex);
            dispatched.push_back({std::string(name), args, env});
            return reply;
        };
        return s;
    }
    std::size_t dispatch_count() {
        std::lock_guard lock(mutex);
        return dispatched.size();
    }
};

StepContext code_side_context() {
    StepContext ctx;
    ctx.session_id = "s1";
    ctx.stop = runtime::make_cancel_token();
    ctx.mode = AgentMode::build;
    ctx.loaded_tool_groups = std::make_shared<LoadedToolGroups>(true);
    ctx.file_claims->project = std::filesystem::path("/work/p");
    return ctx;
}

using test::call;

ToolOutcome run(const StepContext& ctx, const llm::ToolCall& c, const ToolServices& s,
                SubagentAllowance allowance = {true, 30}) {
    auto out = execute_tool_call(allowance, ctx, c, s);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out : ToolOutcome{};
}

void expect_refused(const ToolOutcome& out, std::string_view summary, std::string_view message) {
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.summary, summary);
    EXPECT_EQ(out.content, "ERROR: " + std::string(message));
    EXPECT_EQ(out.detail, std::nullopt);
}

TEST(ExecuteToolCall, TestsTheTrimmedNameAndDispatchesTheNameAsReceived) {
    Recorder r;
    const auto out = run(code_side_context(), call(" read_file ", {{"path", "a.txt"}}), r.services());
    EXPECT_EQ(out, r.reply);
    ASSERT_EQ(r.gated.size(), 1u);
    EXPECT_EQ(r.gated[0].first, "read_file");
    ASSERT_EQ(r.dispatched.size(), 1u);
    EXPECT_EQ(r.dispatched[0].name, " read_file ");
    EXPECT_EQ(r.dispatched[0].arguments, (json{{"path", "a.txt"}}));
}

// The executor and the real dispatcher together: the name the model sent (blanks and all)
// reaches the dispatcher, which trims it itself; its results and refusals come back as the
// outcome texts the model and the page read.
TEST(ExecuteToolCall, RunsThroughTheRealDispatcher) {
    std::vector<std::string> connector_calls;
    tools::ToolHandlers handlers;
    handlers.update_plan = tools::tool_update_plan;
    handlers.connectors.call = [&](std::string_view name, const json&) -> tools::ToolResult {
        connector_calls.emplace_back(name);
        return json{{"ok", true}, {"result", "found 2 notes"}};
    };
    tools::LeaseTable leases;
    const tools::ToolDispatcher dispatcher(std::move(handlers), leases);
    Recorder r;
    ToolServices services = r.services();
    services.dispatch = [&](const std::optional<tools::ToolContext>& env, std::string_view name, const json& args,
                            const runtime::CancelToken& stop) {
        return dispatcher.run_tool_with_lease(env, stop, name, args);
    };
    StepContext ctx = code_side_context();
    ctx.tool_env = tools::ToolContext{.workspace_root = "/work/p", .session_id = "s1", .stop = ctx.stop};

    const auto done = run(ctx, call("\t done \n", {{"summary", "all set"}}), services);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.content, R"({"ok":true,"summary":"all set"})");

    const auto plan = run(ctx, call("update_plan", {{"items", json::array({{{"text", "Look"}, {"status", "done"}}})}}), services);
    EXPECT_TRUE(plan.ok) << plan.content;

    const auto refused = run(ctx, call("update_plan", {{"items", 3}}), services);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.content.starts_with("ERROR: ")) << refused.content;
    EXPECT_EQ(refused.detail, std::nullopt);

    const auto missing = run(ctx, call("read_file", {{"path", "a.txt"}}), services);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.content, "ERROR: read_file is not available in this build yet");

    const auto connector = run(ctx, call("mcp__notes__search", {{"q", "x"}}), services);
    EXPECT_TRUE(connector.ok);
    EXPECT_EQ(connector_calls, std::vector<std::string>{"mcp__notes__search"});
    EXPECT_EQ(r.gated.size(), 5u);  // every call asked the gate first
}

TEST(ExecuteToolCall, WithoutAGateNothingRuns) {
    Recorder r;
    for (const char* name : {"read_file", "write_file", "browser_open", "crew", "task"}) {
        const auto out = run(code_side_context(), call(name, {{"path", "a"}}), r.services(false));
        expect_refused(out, std::string(name) + " unavailable",
                       std::string(name) + " is not available here; continue without it.");
    }
    EXPECT_EQ(r.dispatch_count(), 0u);
}

TEST(ExecuteToolCall, RefusedCallsNeverReachTheGateOrTheDispatcher) {
    Recorder r;
    StepContext chat = code_side_context();
    chat.mode = AgentMode::chat;
    expect_refused(run(chat, call("write_file", {{"path", "a"}}), r.services()), "write_file unavailable",
                   "write_file is not available here; continue without it.");
    StepContext plan = code_side_context();
    plan.mode = AgentMode::plan;
    expect_refused(run(plan, call(" run_command "), r.services()), "run_command unavailable",
                   "run_command is not available in this mode; change nothing and continue without it.");
    expect_refused(run(plan, call("use_skill", {{"save", "notes.md"}}), r.services()), "use_skill save unavailable",
                   "Saving a skill file writes into the project, which this mode does not do; open it without save "
                   "to read it.");
    EXPECT_TRUE(r.gated.empty());
    EXPECT_EQ(r.dispatch_count(), 0u);

    EXPECT_TRUE(run(plan, call("use_skill", {{"save", "   "}}), r.services()).ok);
    StepContext build = code_side_context();
    EXPECT_TRUE(run(build, call("use_skill", {{"save", "notes.md"}}), r.services()).ok);
}

TEST(ExecuteToolCall, CrewPlanGate) {
    struct Case {
        const char* name;
        json args;
        bool refused;
    } cases[] = {
        {"read_file", {{"path", "a.ts"}}, false},
        {"grep", {{"pattern", "x"}}, false},
        {"write_file", {{"path", "a.ts"}, {"content", "x"}}, true},
        {"write_file", {{"content", "x"}}, false},  // no path: not this gate's to refuse
        {"write_file", "not an object", false},
        {"run_command", {{"command", "ls"}}, true},
        {"task", {{"prompt", "x"}}, true},
        {"move_path", {{"to", "b.ts"}}, true},
    };
    for (const auto& c : cases) {
        Recorder r;
        StepContext ctx = code_side_context();
        ctx.swarm_turn = true;
        const auto out = run(ctx, call(c.name, c.args), r.services());
        if (c.refused)
            expect_refused(out, std::string(c.name) + " waits for the crew plan",
                           "Look first, then call crew with your plan - nothing changes before it");
        else
            EXPECT_NE(out.summary, std::string(c.name) + " waits for the crew plan") << c.name;

        ctx.crew_ran->store(true);
        EXPECT_NE(run(ctx, call(c.name, c.args), r.services()).summary, std::string(c.name) + " waits for the crew plan");
        StepContext helper = code_side_context();
        helper.swarm_turn = true;
        helper.depth = 1;
        EXPECT_NE(run(helper, call(c.name, c.args), r.services()).summary,
                  std::string(c.name) + " waits for the crew plan");
    }
}

constexpr std::string_view k_claimed =
    "another helper is changing this file in the same step - leave it, finish your own files, and say so in your "
    "summary";

TEST(ExecuteToolCall, FileClaimsBetweenHelpers) {
    Recorder r;
    StepContext one = code_side_context();
    one.owner = "helper-1";
    StepContext two = one;  // shares the run's claims
    two.owner = "helper-2";
    StepContext run_itself = one;
    run_itself.owner.reset();

    EXPECT_TRUE(run(one, call("write_file", {{"path", "src/a.ts"}}), r.services()).ok);
    EXPECT_TRUE(run(one, call("edit_file", {{"path", "./src/a.ts"}}), r.services()).ok);
    expect_refused(run(two, call("write_file", {{"path", "/work/p/src/a.ts"}}), r.services()), "write refused",
                   k_claimed);
    EXPECT_TRUE(run(run_itself, call("write_file", {{"path", "src/a.ts"}}), r.services()).ok);
    EXPECT_TRUE(run(two, call("write_file", {{"path", "src/A.ts"}}), r.services()).ok);  // another file

    // From a free path to a claimed one: refused, and the free path stays claimed.
    expect_refused(run(two, call("move_path", {{"from", "src/b.ts"}, {"to", "src\\a.ts"}}), r.services()),
                   "write refused", k_claimed);
    StepContext three = one;
    three.owner = "helper-3";
    expect_refused(run(three, call("delete_path", {{"path", "src/b.ts"}}), r.services()), "write refused", k_claimed);
    EXPECT_EQ(r.dispatch_count(), 4u);
}

TEST(ExecuteToolCall, TwoHelpersWritingOneFileAtOnceHaveOneWinner) {
    for (int round = 0; round < 50; ++round) {
        Recorder r;
        const ToolServices services = r.services();
        StepContext one = code_side_context();
        one.owner = "helper-1";
        StepContext two = one;
        two.owner = "helper-2";
        std::latch start(2);
        std::atomic<int> refused = 0;
        auto write = [&](const StepContext& ctx, const char* spelling) {
            start.arrive_and_wait();
            auto out = execute_tool_call({}, ctx, call("write_file", {{"path", spelling}}), services);
            if (out && out->summary == "write refused") ++refused;
        };
        std::thread a(write, std::cref(one), "src/a.ts");
        std::thread b(write, std::cref(two), "./src/a.ts");
        a.join();
        b.join();
        ASSERT_EQ(refused.load(), 1) << "round " << round;
        EXPECT_EQ(r.dispatch_count(), 1u);
    }
}

TEST(ExecuteToolCall, GateAnswers) {
    Recorder r;
    r.refusal = ToolOutcome{"Denied", "ERROR: the user said no", std::nullopt, false};
    EXPECT_EQ(run(code_side_context(), call("run_command", {{"command", "ls"}}), r.services()), *r.refusal);
    EXPECT_EQ(r.dispatch_count(), 0u);

    r.refusal.reset();
    r.gate_cancels = true;
    auto out = execute_tool_call({}, code_side_context(), call("run_command"), r.services());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cancelled");
    EXPECT_EQ(r.dispatch_count(), 0u);
}

TEST(ExecuteToolCall, MediaPathsAreMadeFullBeforeTheGate) {
    Recorder r;
    StepContext ctx = code_side_context();
    ctx.project_folder = std::filesystem::path("/work/p");
    run(ctx, call("view_image", {{"path", "shots/a.png"}}), r.services());
    run(ctx, call("read_file", {{"path", "shots/a.png"}}), r.services());
    ASSERT_EQ(r.gated.size(), 2u);
    EXPECT_EQ(r.gated[0].second, (json{{"path", "/work/p/shots/a.png"}}));
    EXPECT_EQ(r.dispatched[0].arguments, (json{{"path", "/work/p/shots/a.png"}}));
    EXPECT_EQ(r.gated[1].second, (json{{"path", "shots/a.png"}}));
}

TEST(ExecuteToolCall, AgentToolsAnsweredByTheExecutor) {
    Recorder r;
    StepContext ctx = code_side_context();
    // load_tools needs no gate.
    const auto loaded = run(ctx, call("load_tools", {{"groups", json::array({"connectors"})}}), r.services(false));
    EXPECT_TRUE(loaded.ok);
    EXPECT_TRUE(ctx.loaded_tool_groups->has(k_connectors_group));
    // A browser tool called before load_tools puts its group in view.
    run(ctx, call("browser_open", {{"url", "https://example.org"}}), r.services());
    EXPECT_TRUE(ctx.loaded_tool_groups->has(k_browser_group));

    expect_refused(run(ctx, call("task"), r.services(), SubagentAllowance{false, 30}), "task failed",
                   "subagents cannot spawn further subagents");
    ctx.run_client = std::make_shared<RunClient>(state::ModelRoute{}, nullptr, "high", false, false, std::make_shared<llm::RuntimeKeys>());
    ctx.run_client->own_key.store(true);
    expect_refused(run(ctx, call("pi_run"), r.services()), "delegation unavailable",
                   "the helper agent is not available on your own key - do the work with your own tools");
    EXPECT_EQ(r.dispatch_count(), 1u);  // only browser_open
}

TEST(ExecuteToolCall, ThrowingDispatcherGivesToolFailed) {
    Recorder r;
    ToolServices s = r.services();
    s.dispatch = [](const std::optional<tools::ToolContext>&, std::string_view, const json&,
                    const runtime::CancelToken&) -> ToolOutcome { throw std::runtime_error("boom"); };
    expect_refused(run(code_side_context(), call("read_file"), s), "tool failed", "the tool could not be run: boom");
}

TEST(ExecuteToolCall, AStoppedRunAbandonsACallStillRunningAfterTheGrace) {
    Recorder r;
    ToolServices s = r.services();
    s.stopped_call_grace = std::chrono::milliseconds(20);
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    s.dispatch = [started, gate = release->get_future().share(), finished](
                     const std::optional<tools::ToolContext>&, std::string_view, const json&,
                     const runtime::CancelToken&) {
        started->set_value();
        gate.wait();
        finished->set_value();
        return ToolOutcome{"Done", "late", std::nullopt, true};
    };
    StepContext ctx = code_side_context();
    auto started_future = started->get_future();
    std::thread stopper([&] {
        started_future.wait();
        ctx.stop->raise();
    });
    auto out = execute_tool_call({}, ctx, call("run_command"), s);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cancelled");
    auto finished_future = finished->get_future();
    release->set_value();  // the abandoned job still ends on its own
    finished_future.wait();

    // A call that ends within the grace keeps its outcome.
    StepContext stopped = code_side_context();
    stopped.stop->raise();
    s = r.services();
    EXPECT_EQ(run(stopped, call("read_file"), s), r.reply);
}

TEST(ExecuteToolCall, MemoryToolsRefusedInPrivateChat) {
    Recorder r;
    StepContext ctx = code_side_context();
    ctx.ephemeral = true;
    expect_refused(run(ctx, call("remember", {{"note", "x"}}), r.services()), "Not saved",
                   "Temporary private chats cannot read or change saved memory.");
    EXPECT_EQ(r.dispatch_count(), 0u);
}

TEST(ExecuteToolCall, ChatSideWithoutProjectGetsAPrivateWorkspaceFolder) {
    // The second name is not UTF-8: beside it lies a look-alike whose name is its display text,
    // and the tools must get the real folder.
    for (const char* name : {"ws", "caf\xe9"}) {
        testing::TempDir dir;
        const std::filesystem::path workspace = dir.path() / "docs" / name;
        if (text::lossy_utf8(name) != name) std::filesystem::create_directories(dir.path() / "docs" / text::lossy_utf8(name));
        state::Settings settings = state::fresh_settings();
        settings.workspace_dir = workspace.string();
        Recorder r;
        StepContext ctx = code_side_context();
        ctx.mode = AgentMode::chat;
        ctx.app_state = state::AppState::create(settings, std::nullopt);
        EXPECT_TRUE(run(ctx, call("list_folder", {{"path", "."}}), r.services()).ok);
        struct stat st{};
        ASSERT_EQ(::stat(workspace.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(r.dispatched[0].env);
        EXPECT_EQ(std::filesystem::path(r.dispatched[0].env->workspace_root), workspace) << name;
        EXPECT_EQ(r.dispatched[0].env->session_id, "s1");
        run(ctx, call("web_search", {{"query", "x"}}), r.services());
        EXPECT_FALSE(r.dispatched[1].env);  // tools that need no folder get none
    }
}

TEST(ExecuteToolCall, ResearchRunRecordsPagesItReads) {
    Recorder r;
    StepContext ctx = code_side_context();
    ctx.mode = AgentMode::chat;
    ctx.research_session = std::make_shared<ResearchSession>();
    ctx.research_session->capture_source = [](std::string_view page) { return "[source 1] " + std::string(page); };
    r.reply.content = "page text";
    EXPECT_EQ(run(ctx, call("read_page", {{"url", "https://a.example"}}), r.services()).content,
              "[source 1] page text");
    r.reply.ok = false;
    r.reply.content = "ERROR: the page could not be read";
    EXPECT_EQ(run(ctx, call("read_page", {{"url", "https://b.example"}}), r.services()).content,
              "ERROR: the page could not be read");
}

TEST(ExecuteToolCall, ResearchSessionNumbersThePagesTheModelReads) {
    Recorder r;
    StepContext ctx = code_side_context();
    ctx.mode = AgentMode::chat;
    ctx.research_session = make_research_session(search::CitationStyle::apa, search::ReportLength::short_);
    r.reply.content = R"({"url":"https://a.example/rain","title":"Rain","text":"t"})";
    EXPECT_EQ(json::parse(run(ctx, call("read_page", {{"url", "https://a.example/rain"}}), r.services()).content),
              json({{"url", "https://a.example/rain"}, {"title", "Rain"}, {"text", "t"}, {"source", "S1"}}));
    // Other tools and failed reads are left alone, and record nothing.
    EXPECT_EQ(run(ctx, call("web_search", {{"query", "rain"}}), r.services()).content, r.reply.content);
    r.reply.ok = false;
    r.reply.content = R"({"url":"https://b.example/x"})";
    EXPECT_EQ(run(ctx, call("read_page", {{"url", "https://b.example/x"}}), r.services()).content, r.reply.content);
    EXPECT_EQ(search::count_citable_sources(ctx.research_session->session->material()), 1u);
    ASSERT_TRUE(ctx.model_call_context().research_session);
    EXPECT_EQ(ctx.model_call_context().research_session, ctx.research_session->stream_hooks);
}

TEST(ExecuteToolCall, ReadingAndSearchingMarkTheLinkGuard) {
    Recorder r;
    StepContext ctx = code_side_context();
    ctx.mode = AgentMode::chat;
    ctx.link_guard = std::make_shared<approval::LinkGuard>(std::vector<std::string>{}, false);
    r.reply.content = R"({"results":[{"url":"https://a.example/x/"},{"link":"http://b.example/#top"},{"url":"ftp://c"}]})";
    run(ctx, call("web_search", {{"query", "q"}}), r.services());
    EXPECT_FALSE(ctx.link_guard->has_local_material());
    EXPECT_EQ(ctx.link_guard->links(), (std::set<std::string>{"https://a.example/x", "http://b.example"}));
    r.reply.content = "listing";
    run(ctx, call("list_folder", {{"path", "."}}), r.services());
    EXPECT_TRUE(ctx.link_guard->has_local_material());
}

TEST(RunHooksBuilder, EarlyCallsRunThroughTheExecutor) {
    const RunHooks plain = build_run_hooks({});
    ASSERT_TRUE(plain.tools_in_view);
    LoadedToolGroups groups(true);
    const json tools = json::array({json{{"type", "function"}, {"function", {{"name", "browser_open"}}}}});
    EXPECT_EQ(plain.tools_in_view(tools, groups).back()["function"]["name"], "load_tools");
    ASSERT_TRUE(plain.run_early_tool);
    auto refused = plain.run_early_tool(call("read_file", {{"path", "a"}}), code_side_context());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->summary, "read_file unavailable");  // no gate installed

    Recorder r;
    RunHookParts parts;
    parts.tools = r.services();
    const RunHooks hooks = build_run_hooks(std::move(parts));
    auto out = hooks.run_early_tool(call("read_file", {{"path", "a"}}), code_side_context());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(r.dispatch_count(), 1u);
}

}  // namespace
}  // namespace brind::agent
