// A whole turn on the gateway records its model call weighted by the turn's flags.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/counted_reply.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/step_fixture.hpp"
#include "agent/turn/agent_run.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "state/app_state.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

struct GatewayTurn : test::LoopbackRun {
    std::mutex mutex;
    std::vector<std::tuple<std::string, bool, bool>> recorded;  // model, doubled, halved

    GatewayTurn() {
        state::reset_model_tables_for_tests();
        llm::set_gateway_addresses_for_tests(server.base_url("/functions/v1/llm-proxy"),
                                             server.base_url("/functions/v1/llm-proxy"));
        state::Settings s = test::loopback_settings(home.root.path() / "work");
        s.provider = std::string(state::k_gateway_provider);
        s.model = "gpt-6-astra";
        app = state::AppState::create(s, std::nullopt);
        auto keys = std::make_shared<llm::RuntimeKeys>();
        keys->store(state::k_gateway_provider, "gw-session-key-0123456789");
        services->runtime_keys = keys;
        RunHooks hooks;
        hooks.record_usage = [this](std::string_view model, const llm::TokenUsage&, bool doubled,
                                    bool halved) -> Result<void> {
            std::lock_guard lock(mutex);
            recorded.emplace_back(std::string(model), doubled, halved);
            return {};
        };
        services->hooks = std::make_shared<const RunHooks>(hooks);
    }
    ~GatewayTurn() {
        llm::set_gateway_addresses_for_tests(std::nullopt, std::nullopt);
        state::reset_model_tables_for_tests();
    }

    void run(bool remote, bool scoped) {
        server.enqueue(test::counted_reply(40, 4));
        stop = services->runs->begin_run("sess-1");
        AgentTurn turn;
        turn.session_id = "sess-1";
        turn.prompt = "Say ok";
        turn.remote = remote;
        turn.scoped = scoped;
        auto result = run_agent(turn, env());
        ASSERT_TRUE(result) << result.error().message();
        services->runs->finish_run("sess-1", stop);
    }
};

TEST(TurnUsage, ChatTurnsAreHalvedAndPhoneTurnsDoubled) {
    GatewayTurn g;
    g.run(false, true);
    g.run(true, false);
    g.run(false, false);
    using R = std::tuple<std::string, bool, bool>;
    EXPECT_EQ(g.recorded, (std::vector<R>{R{"gpt-6-astra", false, true}, R{"gpt-6-astra", true, false},
                                          R{"gpt-6-astra", false, false}}));
}

}  // namespace
}  // namespace brind::agent
