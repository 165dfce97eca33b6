#include "agent/step/model_routing.hpp"
#include "llm/chat_client.hpp"
#include "state/model_tables.hpp"

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

TEST(ModelRouting, ResponsesApiOnlyThroughOpenCode) {
    EXPECT_TRUE(llm::prefers_responses_api("opencode", " GPT-5 "));
    EXPECT_FALSE(llm::prefers_responses_api("openai", "gpt-5"));
    EXPECT_FALSE(llm::prefers_responses_api("opencode-go", "gp"));
    EXPECT_TRUE(llm::prefers_responses_api("opencodego", "grok"));
    EXPECT_FALSE(llm::prefers_responses_api("opencode", "gro"));
}

TEST(ModelRouting, SpeedIsShownAboveOneHundredTokensPerSecond) {
    state::reset_model_tables_for_tests();
    EXPECT_TRUE(measures_model_speed(" claude-haiku-5-5-house "));
    EXPECT_FALSE(measures_model_speed("gpt-6.1-terra-house"));
    state::HouseSettings at_limit;
    at_limit.pace = {{100.0, 100.0}};
    state::HouseSettings fast;
    fast.pace = {{140.0, 150.0}};
    // The top of the range decides.
    state::HouseSettings slow_start;
    slow_start.pace = {{20.0, 101.0}};
    state::HouseSettings slow_top;
    slow_top.pace = {{20.0, 100.0}};
    state::replace_house_settings({{"m-limit", at_limit}, {"m-fast", fast}, {"m-slow-start", slow_start}, {"m-slow-top", slow_top}});
    state::replace_alias_paces({{"m-alias", 120.0}, {"m-slow", 60.0}});
    EXPECT_FALSE(measures_model_speed("m-limit"));
    EXPECT_TRUE(measures_model_speed("m-fast"));
    EXPECT_TRUE(measures_model_speed("m-slow-start"));
    EXPECT_FALSE(measures_model_speed("m-slow-top"));
    EXPECT_TRUE(measures_model_speed("m-alias"));
    EXPECT_FALSE(measures_model_speed("m-slow"));
    EXPECT_FALSE(measures_model_speed("unknown"));
    state::reset_model_tables_for_tests();
}

TEST(ModelRouting, ContextBreakdown) {
    llm::ChatMessage system{.role = "system", .content = std::string(35, 'x')};
    std::vector<llm::ChatMessage> one{system};
    EXPECT_EQ(estimate_context_breakdown(one, nlohmann::json(), 0), (ContextBreakdown{10, 0, 0}));
    EXPECT_EQ(estimate_context_breakdown(one, nlohmann::json::array(), 1000), (ContextBreakdown{1000, 0, 0}));

    llm::ChatMessage pic{.role = "user", .content = "", .images = std::vector<std::string>{"data:x"}};
    std::vector<llm::ChatMessage> two{pic, pic};
    EXPECT_EQ(estimate_context_breakdown(two, nlohmann::json(), 0), (ContextBreakdown{0, 0, 3000}));

    std::vector<llm::ChatMessage> mixed{system, pic};
    const auto b = estimate_context_breakdown(mixed, nlohmann::json::array({{{"name", "t"}}}), 777);
    EXPECT_EQ(b.system + b.tools + b.messages, 777u);
    EXPECT_EQ(estimate_context_breakdown({}, nlohmann::json(), 5), (ContextBreakdown{0, 0, 5}));
}

}  // namespace
}  // namespace brind::agent
