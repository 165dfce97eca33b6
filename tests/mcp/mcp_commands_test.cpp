#include "commands/dispatcher.hpp"
#include "mcp/mcp_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace brind;

TEST(McpCommands, CancelSignInMovesTheGenerationByOneAndAnswersNull) {
    commands::Dispatcher d(nullptr);
    mcp::register_mcp_commands(d);
    const auto before = mcp::sign_in_generation().load();
    std::optional<shell::ReplyOutcome> outcome;
    shell::Invocation call{"connectors_cancel_sign_in", nlohmann::json::object(), "main",
                           shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); })};
    ASSERT_TRUE(d.dispatch_invoke(std::move(call)));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_TRUE(outcome->value.is_null());
    EXPECT_EQ(mcp::sign_in_generation().load(), before + 1);
}
