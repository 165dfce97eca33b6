// Helpers started by `task`: against the loopback chat-completions server, whose handler
// answers by the helper named in the request.
#include "agent/step/subagent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/run_work_record.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/wire_server.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

using test::tool_schema;

// A run at depth 0 whose model is the loopback server; its gate lets every call through and
// its dispatcher answers every call at once.
struct HelperRun {
    testing::WireServer server;
    test::Page page;
    StepContext ctx;
    ToolServices services;
    std::atomic<int> dispatched{0};

    HelperRun() {
        open_loopback_step(ctx, page, server.base_url("/v1"), "s-helpers");
        ctx.tools = json::array({tool_schema("read_file"), tool_schema("task"), tool_schema("crew"),
                                 tool_schema("ask_user"), tool_schema("done")});
        ctx.step_limit = 40;
        ctx.step_budget = std::make_shared<std::atomic<std::uint32_t>>(40);
        ctx.work_record = std::make_shared<RunWorkRecord>();
        services.gate = [](std::string_view, const StepContext&,
                           const json&) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> {
            return std::optional<tools::ToolOutcome>();
        };
        services.dispatch = [this](const std::optional<tools::ToolContext>&, std::string_view name, const json&,
                                   const runtime::CancelToken&) {
            ++dispatched;
            return tools::ToolOutcome{std::string(name) + " ran", R"({"ok":true,"text":"file text"})", std::nullopt,
                                      true};
        };
    }
    llm::ProviderResult<tools::ToolOutcome> task(const std::string& id, json arguments, std::uint32_t budget = 10) {
        return run_subagent(ctx, llm::ToolCall{id, "task", std::move(arguments)}, budget, services);
    }
};

TEST(Subagent, RunsItsOwnLoopAndReportsWithoutNestedHelpers) {
    HelperRun run;
    std::vector<json> requests;
    std::mutex mutex;
    run.server.on_request([&](const testing::WireRequest& r) {
        const json body = r.json();
        std::lock_guard lock(mutex);
        requests.push_back(body);
        switch (body["messages"].size()) {
            case 2: return test::tool_reply({{"c1", "task", {{"description", "deeper"}, {"prompt", "more"}}},
                                             {"c2", "read_file", {{"path", "a.txt"}}}});
            default: return test::tool_reply({{"c3", "done", {{"summary", "In short: read a.txt."}}}});
        }
    });
    const auto got = run.task("call-7", {{"description", "Read the file"}, {"prompt", "Read a.txt"}});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->ok) << got->content;
    const json content = json::parse(got->content);
    EXPECT_EQ(content["summary"], "In short: read a.txt.");
    EXPECT_EQ(content["toolCalls"], 3);
    EXPECT_EQ(content["toolsUsed"], json({"done", "read_file", "task"}));
    EXPECT_EQ(got->summary, "subagent finished (3 tool call(s))");

    // The helper is never offered task, crew or ask_user, and a task it calls anyway is refused.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> offered;
    for (const auto& t : requests[0]["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "done"}));
    EXPECT_TRUE(requests[0]["messages"][0]["content"].get<std::string>().starts_with(k_focused_subagent_lead));
    EXPECT_EQ(requests[0]["messages"][1]["content"], "Read a.txt");
    bool refused = false;
    for (const auto& m : requests[1]["messages"])
        if (m["role"] == "tool" && m["tool_call_id"] == "c1")
            refused = m["content"].get<std::string>().find("subagents cannot spawn further subagents") !=
                      std::string::npos;
    EXPECT_TRUE(refused) << requests[1].dump();
    EXPECT_EQ(run.dispatched.load(), 1);

    const auto starts = run.page.of("subagent_start");
    const auto ends = run.page.of("subagent_end");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(starts[0]["description"], "Read the file");
    EXPECT_EQ(ends[0]["ok"], true);
}

TEST(Subagent, RefusalsBeforeItStarts) {
    HelperRun run;
    const auto blank = run.task("t1", {{"description", "x"}, {"prompt", "   "}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->content, "ERROR: task requires a non-empty prompt");
    run.ctx.depth = 1;
    const auto nested = run.task("t2", {{"description", "x"}, {"prompt", "go"}});
    EXPECT_EQ(nested->content, "ERROR: subagents cannot spawn further subagents");
    EXPECT_TRUE(run.page.of("subagent_start").empty());
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(Subagent, StepsComeFromTheSharedPoolAndTheBudget) {
    // The model only ever reads: the helper runs until its steps run out and is then asked
    // for its summary without tools.
    const auto reader = [](const testing::WireRequest& r) {
        if (!r.json().contains("tools")) return test::text_reply({"Read what I could."});
        return test::tool_reply({{"r" + std::to_string(r.json()["messages"].size()), "read_file", {{"path", "a"}}}});
    };
    {
        HelperRun run;
        run.server.on_request(reader);
        const auto got = run.task("b1", {{"description", "Budgeted"}, {"prompt", "Read"}}, 10);
        ASSERT_TRUE(got && got->ok);
        EXPECT_EQ(json::parse(got->content)["summary"], "Read what I could.");
        EXPECT_EQ(run.server.requests().size(), 11u);  // 10 steps and the summary
        EXPECT_EQ(run.ctx.step_budget->load(), 30u);
    }
    {
        HelperRun run;
        run.ctx.step_budget->store(2);
        run.server.on_request(reader);
        const auto got = run.task("b2", {{"description", "Short pool"}, {"prompt", "Read"}}, 10);
        ASSERT_TRUE(got && got->ok);
        const auto requests = run.server.requests();
        ASSERT_EQ(requests.size(), 3u);  // the pool's 2 steps and the summary
        EXPECT_EQ(run.ctx.step_budget->load(), 0u);
        // One step left after the first: the note, once, on the last tool result.
        const json second = requests[1].json()["messages"];
        EXPECT_NE(second.back()["content"].get<std::string>().find("[You have 1 step left for this subtask."),
                  std::string::npos);
        EXPECT_TRUE(requests[2].json()["messages"].back()["content"].get<std::string>().starts_with(
            k_subtask_step_limit_instruction));
    }
}

TEST(Subagent, AStopEndsTheHelperWithCancelled) {
    HelperRun run;
    testing::WireReply silent;
    silent.never_answer = true;
    run.server.enqueue(silent);
    auto pending = std::async(std::launch::async, [&] { return run.task("s1", {{"prompt", "wait"}, {"description", 5}}); });
    ASSERT_TRUE(run.server.wait_for_requests(1));
    run.ctx.stop->raise();
    const auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    EXPECT_TRUE(run.page.of("subagent_end").empty());
    EXPECT_EQ(run.page.of("subagent_start").at(0)["description"], "Subagent");
    run.server.release();
}

TEST(Subagent, ItsPromptCarriesTheMemoryNotesAndItsTextStreamsUnderItsCard) {
    HelperRun run;
    tools::ToolContext env;
    env.workspace_root = "/work/project";
    run.ctx.tool_env = env;
    std::optional<std::filesystem::path> asked;
    run.services.memory_block = [&](const std::optional<std::filesystem::path>& folder) {
        asked = folder;
        return std::string("\nMEMORY: the user likes tabs.\n");
    };
    run.server.enqueue(test::text_reply({"In short: ", "done."}));
    const auto got = run.task("m1", {{"description", "Tidy"}, {"prompt", "Tidy up"}});
    ASSERT_TRUE(got && got->ok);
    EXPECT_EQ(asked, std::filesystem::path("/work/project"));
    const std::string system = run.server.requests().at(0).json()["messages"][0]["content"];
    EXPECT_NE(system.find("\n\nSUBTASK: Tidy\nMEMORY: the user likes tabs.\n"), std::string::npos) << system;
    const auto chunks = run.page.of("assistant_chunk");
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) EXPECT_EQ(c["parentId"], "m1");
}

TEST(Subagent, ReportsAndSectionCalls) {
    EXPECT_EQ(subagent_report("", false), "Subagent finished.");
    EXPECT_EQ(subagent_report(std::string(4'000, 'r'), false), std::string(3'000, 'r') + "\n(report cut)");
    EXPECT_EQ(subagent_report(std::string(4'000, 'r'), true), std::string(4'000, 'r'));
    EXPECT_EQ(steps_left_note(4), std::nullopt);
    EXPECT_EQ(steps_left_note(0), std::nullopt);
    EXPECT_TRUE(steps_left_note(2)->starts_with("[You have 2 steps left for this subtask."));

    const auto calls = research_section_calls("rp", "Bees", {{"Habitat", "where"}, {"Diet", "food"}, {"Habitat", "again"}});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].id, "rp-2");
    EXPECT_EQ(calls[1].name, "task");
    EXPECT_EQ(calls[0].arguments["description"], "Habitat");
    EXPECT_EQ(calls[0].arguments["prompt"],
              "Report title: Bees\n\nYour section: Habitat\nWhat it covers: where\n\nOther sections, covered by other "
              "helpers (stay out of their way):\n- Diet");
    EXPECT_EQ(calls[1].arguments["prompt"].get<std::string>().substr(
                  calls[1].arguments["prompt"].get<std::string>().find("way):\n")),
              "way):\n- Habitat\n- Habitat");
}

}  // namespace
}  // namespace brind::agent
