// The crew: its plan as a table, its budgets and limits, and crews run against the loopback
// chat-completions server, whose handler answers by the helper named in the request.
#include "agent/step/crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/helper_runs.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/step_phase.hpp"
#include "agent/step/subagent.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/wire_server.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

using test::tool_schema;

// The helper a request comes from: the label after "SUBTASK: " in its system prompt; empty
// for the run itself.
std::string helper_of(const testing::WireRequest& r) {
    const std::string system = r.json()["messages"][0]["content"].get<std::string>();
    if (!system.starts_with(k_focused_subagent_lead)) return "";
    const std::size_t at = system.find("\n\nSUBTASK: ");
    if (at == std::string::npos) return "?";
    const std::size_t from = at + 11;
    return system.substr(from, system.find('\n', from) - from);
}

json piece(const std::string& name, std::vector<std::string> files, const std::string& size = "medium") {
    return {{"name", name}, {"prompt", "Do " + name}, {"files", files}, {"size", size}};
}

// A run at depth 0 with splitting on, whose model is the loopback server; its gate lets every
// call through, and its dispatcher answers every call at once and logs the files written.
struct CrewRun {
    testing::WireServer server;
    test::Page page;
    StepContext ctx;
    ToolServices services;
    std::mutex mutex;
    std::vector<std::string> written;

    CrewRun() {
        open_loopback_step(ctx, page, server.base_url("/v1"), "s-crew");
        ctx.tools = json::array({tool_schema("read_file"), tool_schema("write_file"), tool_schema("task"),
                                 tool_schema("crew"), tool_schema("done")});
        ctx.step_limit = 40;
        ctx.step_budget = std::make_shared<std::atomic<std::uint32_t>>(40);
        ctx.work_record = std::make_shared<RunWorkRecord>();
        ctx.crew_enabled = true;
        ctx.swarm_auto = true;
        services.gate = [](std::string_view, const StepContext&,
                           const json&) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> {
            return std::optional<tools::ToolOutcome>();
        };
        services.dispatch = [this](const std::optional<tools::ToolContext>&, std::string_view name, const json& args,
                                   const runtime::CancelToken&) {
            if (name == "write_file") {
                std::lock_guard lock(mutex);
                written.push_back(args.value("path", ""));
            }
            return tools::ToolOutcome{std::string(name) + " ran", R"({"ok":true})", std::nullopt, true};
        };
    }
    llm::ProviderResult<tools::ToolOutcome> crew(json arguments, const std::string& id = "crew1") {
        return execute_tool_call(SubagentAllowance{true, 30}, ctx, llm::ToolCall{id, "crew", std::move(arguments)},
                                 services);
    }
    // The requests with tools that each helper made.
    std::map<std::string, int> steps_by_helper() {
        std::map<std::string, int> out;
        for (const auto& r : server.requests())
            if (r.json().contains("tools")) ++out[helper_of(r)];
        return out;
    }
};

TEST(CrewPlan, ReadingTable) {
    const auto refusal = [](std::string text) { return CrewPlan{CrewRefusal{std::move(text)}}; };
    const std::string shape = "send either `pieces` (2 to 16) or `solo: true` with a `reason`";
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back(piece("p" + std::to_string(i), {}));
    const struct {
        const char* name;
        json args;
        bool skip = false;
        CrewPlan want;
    } cases[] = {
        {"solo without a reason", {{"solo", true}}, false, CrewSolo{"the job is small"}},
        {"solo with a reason", {{"solo", true}, {"reason", "  one file  "}}, false, CrewSolo{"one file"}},
        {"not an object", json::array(), false, refusal(shape)},
        {"neither pieces nor solo", {{"note", "x"}}, false, refusal(shape)},
        {"solo false reads the pieces", {{"solo", false}, {"pieces", {piece("A", {}), piece("B", {})}}}, false,
         std::vector<CrewPiece>{{"A", "A", "Do A", {}, PieceSize::medium}, {"B", "B", "Do B", {}, PieceSize::medium}}},
        {"one piece", {{"pieces", {piece("A", {})}}}, false,
         refusal("a crew needs at least 2 pieces - for one piece, set solo and do it yourself")},
        {"seventeen pieces", {{"pieces", seventeen}}, false, refusal("a crew has at most 16 pieces - merge the smallest ones")},
        {"an empty prompt", {{"pieces", {piece("A", {}), {{"name", "B"}, {"prompt", "  "}}}}}, false,
         refusal("piece B has an empty prompt - give each helper its full instructions")},
        {"one file in two pieces",
         {{"pieces", {piece("A", {"src\\a.ts"}), piece("B", {"./src/a.ts"})}}}, false,
         refusal("src/a.ts is in two pieces, A and B - give each file to one piece")},
        {"the same file twice in one piece", {{"pieces", {piece("A", {"a.ts", "./a.ts"}), piece("B", {})}}}, false,
         std::vector<CrewPiece>{{"A", "A", "Do A", {"a.ts", "./a.ts"}, PieceSize::medium},
                                {"B", "B", "Do B", {}, PieceSize::medium}}},
        {"files that differ in case are two files", {{"pieces", {piece("A", {"Readme.md"}), piece("B", {"README.md"})}}},
         false,
         std::vector<CrewPiece>{{"A", "A", "Do A", {"Readme.md"}, PieceSize::medium},
                                {"B", "B", "Do B", {"README.md"}, PieceSize::medium}}},
        {"defaults, sizes and skipped files",
         {{"pieces",
           {piece("A", {"x"}, "small"), {{"prompt", " Go "}, {"files", {" y ", "", 3}}, {"size", "Large"}},
            {{"prompt", "Three"}, {"brief", "b"}, {"size", "large"}}}}},
         false,
         std::vector<CrewPiece>{{"A", "A", "Do A", {"x"}, PieceSize::small},
                                {"Piece 2", "Piece 2", "Go", {"y"}, PieceSize::medium},
                                {"Piece 3", "b", "Three", {}, PieceSize::large}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_crew_plan(c.args, c.skip), c.want) << c.name;
    // The read-only modes only read the files, so two pieces may read one.
    const json shared = {{"pieces", {piece("A", {"src\\a.ts"}), piece("B", {"./src/a.ts"})}}};
    EXPECT_TRUE(std::holds_alternative<std::vector<CrewPiece>>(parse_crew_plan(shared, true)));
    // Against the project, its absolute spelling is the same file, named as the user reads it.
    const json absolute = {{"pieces", {piece("A", {"/p/src/a.ts"}), piece("B", {"src/../src/a.ts"})}}};
    EXPECT_EQ(parse_crew_plan(absolute, false, std::filesystem::path("/p")),
              CrewPlan{CrewRefusal{"src/a.ts is in two pieces, A and B - give each file to one piece"}});
}

TEST(CrewPlan, StepBudgetsAndWorkerLimits) {
    const std::vector<CrewPiece> three = {{"A", "A", "a", {}, PieceSize::medium},
                                          {"B", "B", "b", {}, PieceSize::large},
                                          {"C", "C", "c", {}, PieceSize::small}};
    EXPECT_EQ(crew_step_budgets(40, three), (std::vector<std::uint32_t>{10, 10, 8}));
    EXPECT_EQ(crew_step_budgets(10, three), (std::vector<std::uint32_t>{6, 6, 6}));
    EXPECT_EQ(crew_step_budgets(400, three), (std::vector<std::uint32_t>{16, 30, 8}));

    CrewRun run;
    EXPECT_EQ(crew_worker_limit(run.ctx, 16), 4u);
    run.ctx.run_client->own_key = true;
    EXPECT_EQ(crew_worker_limit(run.ctx, 16), 8u);
    EXPECT_EQ(crew_worker_limit(run.ctx, 3), 3u);
    run.ctx.swarm_auto = false;
    run.ctx.swarm_workers = 0;
    EXPECT_EQ(crew_worker_limit(run.ctx, 3), 1u);
    run.ctx.swarm_workers = 2;
    EXPECT_EQ(crew_worker_limit(run.ctx, 16), 2u);
}

TEST(Crew, RefusalsBeforeThePlan) {
    CrewRun run;
    const json plan = {{"pieces", {piece("A", {}), piece("B", {})}}};
    EXPECT_EQ(execute_tool_call(SubagentAllowance{}, run.ctx, {"c0", "crew", plan}, run.services)->content,
              "ERROR: helpers cannot start a crew of their own");
    run.ctx.crew_enabled = false;
    EXPECT_EQ(run.crew(plan)->content, "ERROR: splitting is off for this run - do the work yourself");
    run.ctx.crew_enabled = true;
    // A refused plan may be sent again; a solo answer is the crew's one run.
    EXPECT_EQ(run.crew({{"pieces", json::array()}})->summary, "crew plan refused");
    const auto solo = run.crew({{"solo", true}});
    EXPECT_EQ(solo->summary, "Solo: the job is small");
    EXPECT_EQ(json::parse(solo->content),
              json({{"ok", true}, {"solo", true}, {"note", "Do it yourself: no helpers for this job."}}));
    const auto again = run.crew(plan, "crew2");
    EXPECT_EQ(again->summary, "crew already ran");
    EXPECT_EQ(again->content, "ERROR: the crew already ran - finish with what they did");
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(Crew, TwoMembersWritingOneFileOneIsRefused) {
    CrewRun run;
    run.server.on_request([](const testing::WireRequest& r) {
        const std::string helper = helper_of(r);
        if (r.json()["messages"].size() == 2) {
            // Beta names Alpha's file in another spelling.
            const std::string path = helper == "Alpha" ? "a.txt" : "./a.txt";
            return test::tool_reply({{helper + "-w", "write_file", {{"path", path}, {"content", helper}}}});
        }
        return test::tool_reply({{helper + "-d", "done", {{"summary", "In short: " + helper + " wrote."}}}});
    });
    const auto got = run.crew({{"pieces", {piece("Alpha", {"a.txt"}), piece("Beta", {"b.txt"})}}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->summary, "Crew of 2 - 2 done");
    const json report = json::parse(got->content);
    EXPECT_EQ(report["next"], std::string(k_crew_next));
    ASSERT_EQ(report["crew"].size(), 2u);
    EXPECT_EQ(report["crew"][0], json({{"piece", "Alpha"}, {"helper", "crew1-1"}, {"files", {"a.txt"}}, {"ok", true},
                                       {"report", "In short: Alpha wrote."}}));
    EXPECT_EQ(report["crew"][1]["helper"], "crew1-2");

    EXPECT_EQ(run.written, std::vector<std::string>{"a.txt"});
    bool refused = false;
    for (const auto& e : run.page.of("tool_result"))
        if (e["id"] == "Beta-w") {
            refused = e["summary"] == "write refused" && e["parentId"] == "crew1-2";
            EXPECT_FALSE(e["ok"].get<bool>());
        }
    EXPECT_TRUE(refused);
    // The claims go with the crew.
    EXPECT_TRUE(run.ctx.file_claims->owners.empty());
    const auto swarm = run.page.of("swarm");
    ASSERT_EQ(swarm.size(), 1u);
    EXPECT_EQ(swarm[0]["members"], json({"crew1-1", "crew1-2"}));
    EXPECT_EQ(swarm[0]["files"], json({{"a.txt"}, {"b.txt"}}));
}

TEST(Crew, MembersShareThePoolByTheirSizes) {
    // The helpers only ever read: each runs until its budget is spent and then reports.
    CrewRun run;
    run.server.on_request([](const testing::WireRequest& r) {
        if (!r.json().contains("tools")) return test::text_reply({"Read what I could."});
        const std::string id = helper_of(r) + std::to_string(r.json()["messages"].size());
        return test::tool_reply({{id, "read_file", {{"path", "a"}}}});
    });
    const auto got = run.crew({{"pieces", {piece("One", {}), piece("Two", {}, "large"), piece("Three", {}, "small")}}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->summary, "Crew of 3 - 3 done");
    EXPECT_EQ(run.steps_by_helper(), (std::map<std::string, int>{{"One", 10}, {"Two", 10}, {"Three", 8}}));
    EXPECT_EQ(run.ctx.step_budget->load(), 40u - 28u);
    EXPECT_EQ(json::parse(got->content)["crew"][2]["report"], "Read what I could.");
}

TEST(Crew, AStopMidCrewLeavesTheRestUnstartedAndNoHelperRunning) {
    CrewRun run;
    run.ctx.swarm_auto = false;
    run.ctx.swarm_workers = 1;
    testing::WireReply silent;
    silent.never_answer = true;
    run.server.on_request([&](const testing::WireRequest&) { return silent; });
    auto pending = std::async(std::launch::async, [&] {
        return run.crew({{"pieces", {piece("One", {"1.txt"}), piece("Two", {}), piece("Three", {})}}});
    });
    ASSERT_TRUE(run.server.wait_for_requests(1));
    EXPECT_EQ(helpers_running(), 1u);
    run.ctx.stop->raise();
    const auto got = pending.get();
    // Nothing of the crew runs on once it has answered.
    EXPECT_EQ(helpers_running(), 0u);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->summary, "Crew of 3 - 0 done");
    const json crew = json::parse(got->content)["crew"];
    EXPECT_EQ(crew[0]["report"], "ERROR: cancelled");
    EXPECT_EQ(crew[1]["report"], std::string(k_crew_not_started));
    EXPECT_EQ(crew[2]["report"], std::string(k_crew_not_started));
    EXPECT_EQ(crew[2]["ok"], false);
    EXPECT_EQ(run.server.requests().size(), 1u);
    EXPECT_TRUE(run.ctx.file_claims->owners.empty());
    run.server.release();
}

TEST(Crew, TheRunAndItsHelpersTakeNoMoreStepsThanThePool) {
    // A run of 12 steps whose model splits the job at once; every helper and the run itself
    // only ever read, so the steps run out.
    CrewRun run;
    run.ctx.step_limit = 12;
    run.ctx.step_budget->store(12);
    run.server.on_request([](const testing::WireRequest& r) {
        const std::string helper = helper_of(r);
        if (!r.json().contains("tools")) return test::text_reply({"Summary."});
        const std::string id = (helper.empty() ? "run" : helper) + std::to_string(r.json()["messages"].size());
        if (helper.empty() && r.json()["messages"].size() == 2)
            return test::tool_reply(
                {{"crew1", "crew", {{"pieces", {piece("One", {}), piece("Two", {}), piece("Three", {})}}}}});
        return test::tool_reply({{id, "read_file", {{"path", "a"}}}});
    });
    RunHooks hooks;
    hooks.drive_tools = make_tool_phase(PhaseServices{run.services, {}});
    std::vector<llm::ChatMessage> history(2);
    history[0].role = "system";
    history[0].content = "You are the run.";
    history[1].role = "user";
    history[1].content = "Split it.";
    const auto result = run_step_loop(run.ctx, history, hooks);
    ASSERT_TRUE(result) << result.error().message();
    int steps = 0;
    for (const auto& [helper, n] : run.steps_by_helper()) steps += n;
    EXPECT_EQ(steps, 12);
    EXPECT_EQ(run.ctx.step_budget->load(), 0u);
    // The crew's three shares of 6 are more than the 11 steps left after the run's first.
    EXPECT_EQ(run.steps_by_helper().at(""), 1);
}

TEST(Crew, NoHelperOutlivesAStoppedTurn) {
    // The helper's command ignores the stop until the test lets it go, so the helper only gives
    // it up after the tool's grace; the turn still ends after its helper.
    CrewRun run;
    // The abandoned command still runs after the test; it owns what it waits on.
    struct Command {
        std::promise<void> started;
        std::promise<void> let_go;
        std::shared_future<void> gone = let_go.get_future().share();
    };
    auto command = std::make_shared<Command>();
    run.services.dispatch = [command](const std::optional<tools::ToolContext>&, std::string_view name, const json&,
                                      const runtime::CancelToken&) {
        if (name == "run_command") {
            command->started.set_value();
            command->gone.wait();
        }
        return tools::ToolOutcome{"ran", R"({"ok":true})", std::nullopt, true};
    };
    run.server.on_request([](const testing::WireRequest& r) {
        if (helper_of(r).empty())
            return test::tool_reply({{"crew1", "crew", {{"pieces", {piece("One", {}), piece("Two", {})}}}}});
        return test::tool_reply({{"cmd", "run_command", {{"command", "sleep 1"}}}});
    });
    run.ctx.swarm_auto = false;
    run.ctx.swarm_workers = 1;
    RunHooks hooks;
    hooks.drive_tools = make_tool_phase(PhaseServices{run.services, {}});
    std::vector<llm::ChatMessage> history(2);
    history[0].role = "system";
    history[0].content = "You are the run.";
    history[1].role = "user";
    history[1].content = "Split it.";
    auto turn = std::async(std::launch::async, [&] { return run_step_loop(run.ctx, history, hooks); });
    command->started.get_future().wait();
    run.ctx.stop->raise();
    const auto result = turn.get();
    EXPECT_EQ(helpers_running(), 0u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
    command->let_go.set_value();
}

}  // namespace
}  // namespace brind::agent
