// The agent's one-request sign-in exchange against a scripted ACP agent whose every line on
// the wire is chosen by the case: what counts as the answer, what is refused, what is
// ignored, how it ends in time, and that no agent is left behind.

#include "bridge/accounts/auth_exchange.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "bridge/accounts/auth_fixture.hpp"
#include "bridge/accounts/auth_flows.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "bridge/programs/registry.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge {
namespace {

namespace af = auth_fixture;
using AexJson = nlohmann::json;

struct AexRig {
    testing::TempDir dir;
    std::filesystem::path script = dir.path() / "script.json", log = dir.path() / "log.jsonl";
    DriverSpec row = *find_driver_spec("copilot");

    InstanceLaunch launch(AexJson script_body) {
        script_body["log"] = log.string();
        testing::put_file(script, script_body.dump());
        InstanceLaunch l;
        l.driver_id = "copilot";
        l.program = "/usr/bin/python3";
        l.leading_args = {af::k_acp_auth_stand_in};
        l.env = {{"STAND_IN_AUTH_SCRIPT", script.string()}};
        l.launch_args = {"--own"};
        return l;
    }
    std::vector<AexJson> lines() { return provider_fixture::read_json_lines(log); }
    // The JSON messages the agent read from us.
    std::vector<AexJson> received() {
        std::vector<AexJson> out;
        for (const auto& line : lines())
            if (line.contains("in")) out.push_back(AexJson::parse(line["in"].get<std::string>()));
        return out;
    }
    void expect_no_agent_left() {
        for (const auto& line : lines())
            if (line.contains("pgid")) {
                const pid_t group = line["pgid"];
                EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); })) << group;
            }
    }
};

Result<AexJson> aex_run(AexRig& rig, AexJson script, std::chrono::milliseconds limit = std::chrono::seconds(20),
                        CancelCheck cancelled = {}) {
    auto slot = std::make_shared<AgentChildSlot>();
    auto launch = rig.launch(std::move(script));
    auto out = run_acp_sign_in(rig.row, launch, "authenticate", AexJson{{"methodId", "m1"}}, limit, cancelled, slot);
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->child, nullptr);
    return out;
}

TEST(BridgeAuthExchange, WhatCountsAsTheAnswer) {
    struct Case {
        const char* name;
        AexJson script;
        AexJson result;           // when `error` is empty
        std::string error = "";
    };
    const std::vector<Case> cases{
        {"banner lines and a request of the agent",
         AexJson::parse(R"({"banner":["Starting agent v1","{not json"],
            "initialize":["{\"jsonrpc\":\"2.0\",\"id\":\"req-7\",\"method\":\"fs/read_text_file\",\"params\":{}}",
                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"],
            "request":["{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"ok\":true}}"]})"),
         AexJson{{"ok", true}}},
        {"notifications and a null error",
         AexJson::parse(R"({"initialize":["{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}",
                                          "[1,2]", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"],
            "request":["{\"jsonrpc\":\"2.0\",\"method\":\"note\"}","{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":null,\"result\":5}"]})"),
         AexJson(5)},
        {"no result",
         AexJson::parse(R"({"initialize":["{\"id\":1,\"result\":{}}"],"request":["{\"jsonrpc\":\"2.0\",\"id\":2}"]})"),
         AexJson(nullptr)},
        {"ids that are not the integers 1 and 2",
         AexJson::parse(R"({"initialize":["{\"id\":1.0,\"error\":{\"message\":\"float\"}}","{\"id\":\"1\",\"error\":\"text\"}",
                                          "{\"id\":-1,\"error\":\"negative\"}","{\"id\":1,\"result\":{}}"],
            "request":["{\"id\":\"2\",\"result\":\"text id\"}","{\"id\":2.0,\"result\":\"float id\"}",
                       "{\"id\":2,\"method\":\"x/ask\",\"params\":{}}","{\"id\":2,\"result\":\"right\"}"]})"),
         AexJson("right")},
        {"an error on initialize",
         AexJson::parse(R"({"initialize":["{\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Auth broke\"}}"]})"),
         nullptr, "Auth broke"},
        {"an error without a string message",
         AexJson::parse(R"({"initialize":["{\"id\":1,\"result\":{}}"],"request":["{\"id\":2,\"error\":{\"code\":7}}"]})"),
         nullptr, R"({"code":7})"},
        {"a string error", AexJson::parse(R"({"initialize":["{\"id\":1,\"error\":\"plain words\"}"]})"), nullptr,
         "plain words"},
        {"exiting at once", AexJson{{"exit", true}}, nullptr, "GitHub Copilot stopped before it answered."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AexRig rig;
        const auto out = aex_run(rig, c.script);
        if (c.error.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().message();
            EXPECT_EQ(*out, c.result);
        } else {
            ASSERT_FALSE(out.has_value()) << out->dump();
            EXPECT_EQ(out.error().message(), c.error);
        }
        rig.expect_no_agent_left();
    }
}

TEST(BridgeAuthExchange, WhatIsWrittenToTheAgent) {
    AexRig rig;
    const auto out = aex_run(rig, AexJson::parse(R"({
        "initialize":["{\"jsonrpc\":\"2.0\",\"id\":{\"n\":7},\"method\":\"session/request_permission\",\"params\":{}}",
                      "{\"id\":1,\"result\":{}}"],
        "request":["{\"id\":2,\"result\":{}}"]})"));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const auto lines = rig.lines();
    ASSERT_FALSE(lines.empty());
    // The row's ACP arguments once, then the instance's own.
    EXPECT_EQ(lines[0]["argv"], AexJson({"--acp", "--no-auto-update", "--own"}));
    const auto got = rig.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["method"], "initialize");
    EXPECT_EQ(got[0]["id"], 1);
    EXPECT_EQ(got[0]["params"], AexJson::parse(R"({"protocolVersion":1,
        "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},
        "clientInfo":{"name":"brindlemarsh","version":"0.1.0"}})"));
    EXPECT_EQ(got[1], AexJson::parse(R"({"jsonrpc":"2.0","id":{"n":7},"error":{"code":-32601,"message":"Not supported"}})"));
    EXPECT_EQ(got[2], AexJson::parse(R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"m1"}})"));

    // An error on initialize: the request is never sent.
    AexRig refused;
    ASSERT_FALSE(aex_run(refused, AexJson::parse(R"({"initialize":["{\"id\":1,\"error\":{\"message\":\"no\"}}"]})")));
    for (const auto& m : refused.received()) EXPECT_NE(m.value("id", AexJson()), 2) << m.dump();
}

TEST(BridgeAuthExchange, NeverAnsweringEndsAtTheDeadline) {
    AexRig rig;
    const auto started = std::chrono::steady_clock::now();
    const auto out = aex_run(rig, AexJson::parse(R"({"initialize":["{\"jsonrpc\":\"2.0\",\"method\":\"note\"}"]})"),
                             std::chrono::milliseconds(1'500));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "GitHub Copilot did not answer in time.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1'500));
    rig.expect_no_agent_left();
}

TEST(BridgeAuthExchange, CancelsBeforeAndDuringTheStart) {
    AexRig before;
    const auto out = aex_run(before, AexJson::object(), std::chrono::seconds(20), [] { return true; });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "Cancelled.");
    EXPECT_FALSE(std::filesystem::exists(before.log));  // no process was started

    AexRig during;
    std::atomic<int> asked{0};
    const auto killed = aex_run(during, AexJson::parse(R"({"initialize":["{\"id\":1,\"result\":{}}"]})"),
                                std::chrono::seconds(20), [&] { return ++asked > 1; });
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().message(), "Cancelled.");
    EXPECT_EQ(asked.load(), 2);
    during.expect_no_agent_left();
}

// An agent flow cancelled while its agent waits: the agent is taken out of its slot and killed
// with its group, and the flow ends once, as cancelled. It has no terminal for keys or fits.
TEST(BridgeAuthExchange, CancellingAnAgentFlowKillsItsAgent) {
    AexRig rig;
    af::AuthEvents events;
    const auto launch = rig.launch(AexJson::object());  // reads, never answers
    const std::uint32_t flow = start_agent_sign_in_flow(events.post(), "agent-inst", rig.row, launch, "m1");
    ASSERT_TRUE(testing::eventually([&] { return !rig.received().empty(); }));
    for (auto refused : {sign_in_flow_input(flow, "x"), sign_in_flow_resize(flow, 80, 24)}) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "The sign-in terminal is no longer available.");
    }
    end_sign_in_flow(flow);
    const AexJson end = events.wait_end(flow);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["message"], "Sign-in cancelled.");
    EXPECT_EQ(events.of_flow(flow).size(), 1u);
    EXPECT_FALSE(sign_in_flow_marked_cancelled(flow));
    rig.expect_no_agent_left();
}

}  // namespace
}  // namespace brind::bridge

namespace brind::bridge {
namespace {

// The ACP SDK's own agent (tests/bridge/acp/scripted_agent.mjs) checks what it is sent
// against the protocol: our initialize and the sign-in and sign-out requests pass, and its
// answers and refusals read as they should.
TEST(BridgeAuthExchange, TheProtocolLibrarysAgent) {
    const std::filesystem::path sdk(BRIND_BRIDGE_NPM);
    const auto agent_file = std::filesystem::path(BRIND_BRIDGE_FIXTURES).parent_path() / "acp" / "scripted_agent.mjs";
    const auto node = sdk / "node_modules/.bin/node";
    if (!std::filesystem::exists(node) || !std::filesystem::exists(sdk / "node_modules/@agentclientprotocol/sdk"))
        GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
    testing::TempDir dir;
    const DriverSpec row = *find_driver_spec("kilo");
    struct Case {
        const char* method;
        AexJson scenario;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{
             {"authenticate", AexJson::object(), std::nullopt},
             {"authenticate", AexJson::parse(R"({"authenticate":{"error":{"code":-32000,"message":"Wrong account"}}})"),
              "Wrong account"},
             {"logout", AexJson::object(), std::nullopt},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.scenario.dump());
        const auto scenario = dir.path() / "scenario.json", log = dir.path() / "agent.log";
        std::filesystem::remove(log);
        testing::put_file(scenario, c.scenario.dump());
        InstanceLaunch launch;
        launch.driver_id = "kilo";
        launch.program = node.string();
        launch.leading_args = {agent_file.string()};
        launch.env = {{"ACP_NPM", sdk.string()}, {"ACP_SCENARIO", scenario.string()}, {"ACP_LOG", log.string()}};
        auto slot = std::make_shared<AgentChildSlot>();
        const AexJson params = std::string(c.method) == "logout" ? AexJson::object() : AexJson{{"methodId", "scripted-login"}};
        const auto out = run_acp_sign_in(row, launch, c.method, params, std::chrono::seconds(25), {}, slot);
        if (c.error) {
            ASSERT_FALSE(out.has_value()) << out->dump();
            EXPECT_EQ(out.error().message(), *c.error);
        } else {
            ASSERT_TRUE(out.has_value()) << out.error().message();
        }
        bool asked = false;
        for (const auto& line : provider_fixture::read_json_lines(log))
            if (line.value("in", "") == c.method) {
                asked = true;
                EXPECT_EQ(line["params"], params);
            }
        EXPECT_TRUE(asked);
    }
}

}  // namespace
}  // namespace brind::bridge
