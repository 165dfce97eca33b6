#include "agent/step/model_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "agent/step_fixture.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

TEST(ModelStep, ConcurrencyClassesAndStrictArgumentEquality) {
    EXPECT_EQ(tool_concurrency_class(" read_file\t"), ToolConcurrency::read_only);
    EXPECT_EQ(tool_concurrency_class("task"), ToolConcurrency::subtask);
    for (std::string_view name : {"READ_FILE", "", "write_file", "done"})
        EXPECT_EQ(tool_concurrency_class(name), ToolConcurrency::alone) << name;

    EXPECT_TRUE(same_json_value(json::parse(R"({"a":1,"b":[true,"x"]})"), json::parse(R"({"b":[true,"x"],"a":1})")));
    EXPECT_FALSE(same_json_value(json::parse(R"({"n":1})"), json::parse(R"({"n":1.0})")));
    EXPECT_TRUE(same_json_value(json(1), json(1u)));
}

TEST(ModelStep, ReadOnlyCallsStartEarlyUntilTheFirstOtherCall) {
    brind::testing::WireServer server;
    test::Page page;
    state::ModelRoute route;
    route.provider = "custom-wire";
    route.model = "wire-model";
    route.key = "";
    route.base_url = server.base_url("/v1");
    route.effort = "high";

    StepContext ctx;
    ctx.session_id = "sess-1";
    ctx.events = page.emitter;
    ctx.app_state = state::AppState::create(state::Settings{}, std::nullopt);
    ctx.run_client = *open_run_client(route, "high", false, false, std::make_shared<llm::RuntimeKeys>());
    ctx.stop = runtime::make_cancel_token();
    ctx.tools = json::array();

    std::mutex mutex;
    std::vector<std::string> ran;
    ctx.run_early_tool = [&](const llm::ToolCall& call, const StepContext&) -> llm::ProviderResult<ToolOutcome> {
        std::lock_guard lock(mutex);
        ran.push_back(call.name + " " + call.arguments.dump());
        if (call.name == "grep") return std::unexpected(llm::ProviderError(Error("cancelled")));
        return ToolOutcome{"ok", "content of " + call.arguments.dump(), std::nullopt, true};
    };

    server.enqueue(test::tool_reply({{"c1", " read_file ", {{"path", "a"}}},
                                     {"c2", "grep", {{"pattern", "x"}}},
                                     {"c3", "read_file", {{"path", "a"}}},
                                     {"c4", "write_file", {{"path", "w"}}},
                                     {"c5", "read_file", {{"path", "b"}}}}));
    auto step = run_model_step(ctx, std::vector<llm::ChatMessage>{{.role = "user", .content = "go"}});
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_EQ(step->reply.tool_calls.size(), 5u);

    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{R"(grep {"pattern":"x"})", R"(read_file {"path":"a"})"}));
    // The failed early call is forgotten; the finished one carries the trimmed name.
    ASSERT_EQ(step->early_results.size(), 1u);
    EXPECT_EQ(step->early_results[0].name, "read_file");
    EXPECT_EQ(step->early_results[0].arguments, json({{"path", "a"}}));
    EXPECT_TRUE(step->early_results[0].outcome.ok);
}

}  // namespace
}  // namespace brind::agent
