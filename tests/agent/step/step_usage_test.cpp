// The usage of a step's model call reaches the usage book weighted by the turn's flags.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "agent/counted_reply.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm/provider_ids.hpp"
#include "state/app_state.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"
#include "usage/usage_book.hpp"
#include "usage/usage_cost.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

struct GatewayStep {
    brind::testing::WireServer server;
    brind::testing::TempDir root{"brind-step-usage"};
    brind::testing::ScopedManualClock clock{1'767'441'600'000};  // a Saturday noon, outside the peak
    test::Page page;
    std::shared_ptr<state::UsageLedger> ledger = std::make_shared<state::UsageLedger>();
    std::shared_ptr<usage::UsageBook> book = std::make_shared<usage::UsageBook>(ledger, root.path() / "data");

    GatewayStep() {
        state::reset_model_tables_for_tests();
        llm::set_gateway_addresses_for_tests(server.base_url("/functions/v1/llm-proxy"),
                                             server.base_url("/functions/v1/llm-proxy"));
    }
    ~GatewayStep() {
        llm::set_gateway_addresses_for_tests(std::nullopt, std::nullopt);
        state::reset_model_tables_for_tests();
    }

    StepContext context(bool remote, bool scoped) {
        state::ModelRoute route;
        route.provider = std::string(state::k_gateway_provider);
        route.model = "gpt-6-astra";
        route.key = "sk-gateway-1234567890";
        route.effort = "high";
        StepContext ctx;
        ctx.session_id = "sess-1";
        ctx.events = page.emitter;
        ctx.app_state = state::AppState::create(state::Settings{}, std::nullopt);
        ctx.run_client = *open_run_client(route, "high", false, false, std::make_shared<llm::RuntimeKeys>());
        ctx.stop = runtime::make_cancel_token();
        ctx.remote = remote;
        ctx.scoped = scoped;
        ctx.record_usage = [book = book](std::string_view model, const llm::TokenUsage& u, bool doubled, bool halved) {
            return book->record_call_usage(model, usage::CallCounts{u.input, u.output, u.cached}, doubled, halved);
        };
        return ctx;
    }
};

TEST(StepUsage, GatewayCallsAreWeighedByTheTurnsFlags) {
    GatewayStep g;
    struct Case {
        bool remote, scoped;
        double factor;
    };
    const std::vector<Case> cases = {{false, true, 0.5}, {true, false, 2.0}, {true, true, 2.0}, {false, false, 1.0}};
    for (const auto& c : cases) {
        g.server.enqueue(test::counted_reply(1001, 201));
        auto step = run_model_step(g.context(c.remote, c.scoped), std::vector<llm::ChatMessage>{{.role = "user", .content = "go"}});
        ASSERT_TRUE(step) << step.error().message();
        const state::UsageEntry last = g.ledger->entries().back();
        EXPECT_EQ(last.model, "gpt-6-astra");
        EXPECT_EQ(last.input + last.cache, 1001u);
        EXPECT_EQ(last.output, 201u);
        const double cost = static_cast<double>(usage::usage_entry_cost(last));
        EXPECT_EQ(last.weight, static_cast<std::uint64_t>(std::llround(cost * c.factor)))
            << "remote " << c.remote << " scoped " << c.scoped;
    }
    EXPECT_EQ(g.ledger->entries().size(), cases.size());

    // A run on the user's own key records nothing.
    auto own = g.context(false, true);
    own.run_client->own_key = true;
    g.server.enqueue(test::counted_reply(10, 5));
    ASSERT_TRUE(run_model_step(own, std::vector<llm::ChatMessage>{{.role = "user", .content = "go"}}));
    EXPECT_EQ(g.ledger->entries().size(), cases.size());
}

TEST(StepUsage, PictureDescriptionsAreCountedUnweighted) {
    test::Page page;
    StepContext ctx;
    ctx.events = page.emitter;
    std::vector<std::tuple<std::string, bool, bool>> calls;
    ctx.remote = true;
    ctx.scoped = true;
    ctx.record_usage = [&](std::string_view model, const llm::TokenUsage&, bool doubled, bool halved) -> Result<void> {
        calls.emplace_back(std::string(model), doubled, halved);
        return fail(std::string("disk full"));  // not the description's concern
    };
    state::ModelRoute vision;
    vision.model = "vision-model";
    const auto record = ctx.model_call_context().record_vision_usage;
    ASSERT_TRUE(record);
    record(vision, llm::TokenUsage{});
    record(vision, llm::TokenUsage{812, 9, 0});
    EXPECT_EQ(calls, (std::vector<std::tuple<std::string, bool, bool>>{{"vision-model", false, false}}));

    // Without a recorder there is nothing to count with.
    StepContext none;
    none.events = page.emitter;
    EXPECT_FALSE(none.model_call_context().record_vision_usage);
}

}  // namespace
}  // namespace brind::agent
