#include "bridge/programs/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/page/bridge_commands.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "platform/json.hpp"

namespace brind::bridge {
namespace {

TEST(BridgeRegistry, DriversAnswerIsTheWholeTableWithoutItsEnvironment) {
    const std::string bytes = json::to_compact(drivers_json());
    EXPECT_EQ(bytes.find_first_of(" \n"), bytes.find("Claude Code") + 6) << "only the names hold blanks";
    EXPECT_TRUE(bytes.starts_with(
        R"([{"id":"claude","name":"Claude Code","program":"claude","protocol":"claude","args":[],)"
        R"("homeEnv":"CLAUDE_CONFIG_DIR","homeFlag":null,"homeDefault":"~/.claude",)"
        R"("npm":"@anthropic-ai/claude-code","update":["update"],"featured":true},)"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with(
        R"({"id":"acp","name":"Custom ACP agent","program":"","protocol":"acp","args":[],"homeEnv":null,)"
        R"("homeFlag":null,"homeDefault":"","npm":null,"update":[],"featured":false}])"))
        << bytes;
    EXPECT_EQ(bytes.find("CLAUDE_CODE_ENTRYPOINT"), std::string::npos);
    EXPECT_EQ(bytes.find("\"env\""), std::string::npos);

    const auto rows = json::parse_strict(bytes).value();
    ASSERT_EQ(rows.size(), 15u);
    std::vector<std::string> empty_update, null_npm, with_flag, featured;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 11u) << row.dump();
        const std::string id = row["id"];
        if (row["update"].empty()) empty_update.push_back(id);
        if (row["npm"].is_null()) null_npm.push_back(id);
        if (!row["homeFlag"].is_null()) with_flag.push_back(id);
        if (row["featured"] == true) featured.push_back(id);
    }
    EXPECT_EQ(empty_update, (std::vector<std::string>{"gemini", "kilo", "cline", "minimax", "acp"}));
    EXPECT_EQ(null_npm, (std::vector<std::string>{"antigravity", "minimax", "acp"}));
    EXPECT_EQ(with_flag, std::vector<std::string>{"antigravity"});
    EXPECT_EQ(featured.size(), 10u);
    EXPECT_EQ(rows[6]["args"], nlohmann::json::parse(R"(["--acp","--no-auto-update"])"));
    EXPECT_EQ(rows[8]["update"], nlohmann::json::parse(R"(["update","self"])"));
}

TEST(BridgeRegistry, TheCommandAnswersAtOnceWithTheTable) {
    auto services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); }, services};
    register_bridge_commands(dispatcher);
    EXPECT_EQ(dispatcher.attached_by("bridge_drivers"), "bridge");
    const auto reply = testing::call_command(dispatcher, "bridge_drivers");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(json::to_compact(reply.value), json::to_compact(drivers_json()));
}

TEST(BridgeRegistry, LookupIsExactBytes) {
    ASSERT_NE(find_driver_spec("deepseek"), nullptr);
    EXPECT_EQ(find_driver_spec("deepseek")->env.size(), 2u);
    EXPECT_EQ(find_driver_spec("deepseek")->env[1].second, R"({"enabled_providers":["deepseek"]})");
    for (const char* miss : {"Claude", "CLAUDE", " claude", "claude ", ""})
        EXPECT_EQ(find_driver_spec(miss), nullptr) << '"' << miss << '"';
}

}  // namespace
}  // namespace brind::bridge
