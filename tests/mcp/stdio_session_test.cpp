// MCP sessions over standard streams with real servers: the npm server-everything and
// server-filesystem, and scripted servers that fail in one way each.

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/client_impl.hpp"
#include "mcp_servers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <fstream>
#include <future>
#include <thread>

using namespace brind;
namespace fx = brind::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<mcp::McpClient> open(mcp::StdioLaunch launch) {
    auto client = mcp::McpClient::open_stdio(std::move(launch));
    EXPECT_TRUE(client) << (client ? "" : client.error().message());
    return client ? *client : nullptr;
}

std::string fault_script() { return fx::mcp_npm_dir() + "/fault_server.mjs"; }

using brind::testing::first_text;

// A server that never reads its input.
std::shared_ptr<mcp::McpClient> deaf_server() {
    mcp::StdioLaunch launch;
    launch.argv = {"/bin/sh", "-c", "exec sleep 600"};
    launch.display_command = "sleep";
    return open(std::move(launch));
}

// Whether the input pipe of process `pid` is (nearly) full; looked at through /proc, nothing
// is taken out of it.
bool input_pipe_full(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    int queued = 0;
    const int size = ::fcntl(fd.get(), F_GETPIPE_SZ);
    return size > 0 && ::ioctl(fd.get(), FIONREAD, &queued) == 0 && queued >= size - 4096;
}

}  // namespace

TEST(StdioSession, EverythingServerListsEchoesAndReportsProgressUntilTheAnswer) {
    BRIND_REQUIRE_MCP_SERVERS();
    auto client = open(fx::node_launch(fx::everything_script(), {"stdio"}));
    ASSERT_TRUE(client);
    auto init = mcp::initialize_session(*client);
    ASSERT_TRUE(init) << init.error().message();
    EXPECT_TRUE(init->contains("serverInfo"));

    auto tools = mcp::list_tools(*client);
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.at("name"));
    EXPECT_NE(std::ranges::find(names, "echo"), names.end());
    EXPECT_NE(std::ranges::find(names, "trigger-long-running-operation"), names.end());

    auto echo = mcp::call_tool(*client, "echo", {{"message", "hello ünïcode"}}, mcp::k_tool_call_wait);
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(first_text(*echo), "Echo: hello ünïcode");

    std::vector<json> progress;
    auto slow = mcp::call_tool(*client, "trigger-long-running-operation", {{"duration", 1}, {"steps", 3}},
                               mcp::k_tool_call_wait, [&](const json& p) { progress.push_back(p); });
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_NE(first_text(*slow).find("completed"), std::string::npos);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back().at("progress"), 3);
    EXPECT_EQ(progress.back().at("total"), 3);
}

TEST(StdioSession, ServerRequestsAreAnswered) {
    BRIND_REQUIRE_MCP_SERVERS();
    // The SDK's server asks through its own request machinery; the scripted one checks the
    // exact replies, ids of any type included.
    auto sdk = open(fx::node_launch(fx::mcp_npm_dir() + "/sdk_server.mjs", {"stdio"}));
    ASSERT_TRUE(sdk);
    ASSERT_TRUE(mcp::initialize_session(*sdk));
    auto asked = mcp::call_tool(*sdk, "ask", json::object(), mcp::k_tool_call_wait);
    ASSERT_TRUE(asked) << asked.error().message();
    auto answers = json::parse(first_text(*asked));
    EXPECT_EQ(answers["ping"]["result"], json::object());
    EXPECT_EQ(answers["roots"]["result"]["roots"], json::array());
    EXPECT_NE(answers["sampling"]["error"].get<std::string>().find("not supported by this client"), std::string::npos);

    auto scripted = open(fx::node_launch(fault_script(), {"requests"}));
    ASSERT_TRUE(scripted);
    ASSERT_TRUE(mcp::initialize_session(*scripted));
    auto replies = mcp::call_tool(*scripted, "go", json::object(), 10s);
    ASSERT_TRUE(replies) << replies.error().message();
    EXPECT_EQ(json::parse(first_text(*replies)),
              json::parse(R"([{"id":"abc","jsonrpc":"2.0","result":{}},
                              {"id":7,"jsonrpc":"2.0","result":{"roots":[]}},
                              {"error":{"code":-32601,"message":"not supported by this client"},"id":null,"jsonrpc":"2.0"}])"));
}

TEST(StdioSession, FilesystemServerReadsInsideItsFolderAndRefusesOutside) {
    BRIND_REQUIRE_MCP_SERVERS();
    fx::TempDir allowed, other;
    std::ofstream(allowed.path() / "note.txt") << "inside text";
    std::ofstream(other.path() / "secret.txt") << "outside text";
    auto client = open(fx::node_launch(fx::filesystem_script(), {allowed.path().string()}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(mcp::initialize_session(*client));
    auto inside = mcp::call_tool(*client, "read_text_file", {{"path", (allowed.path() / "note.txt").string()}},
                                 mcp::k_tool_call_wait);
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(first_text(*inside), "inside text");

    auto outside = mcp::call_tool(*client, "read_text_file", {{"path", (other.path() / "secret.txt").string()}},
                                  mcp::k_tool_call_wait);
    ASSERT_TRUE(outside) << outside.error().message();  // the server reports it as a tool error
    EXPECT_EQ(outside->value("isError", false), true);
    EXPECT_NE(first_text(*outside).find("Access denied"), std::string::npos) << first_text(*outside);
    EXPECT_EQ(first_text(*outside).find("outside text"), std::string::npos);
}

// One scripted fault per row: what the call gives, and how soon.
struct StdioFaultRow {
    std::string mode;
    std::chrono::milliseconds wait;
    std::optional<json> result;  // success with this result
    std::string error;           // or failure with this text
};

// The row's name in test lists, not its bytes.
void PrintTo(const StdioFaultRow& row, std::ostream* os) { *os << row.mode; }

// Each fault starts its own server, so the rows run as tests of their own, side by side.
class StdioSessionFaults : public ::testing::TestWithParam<StdioFaultRow> {};

TEST_P(StdioSessionFaults, ScriptedServerFaults) {
    BRIND_REQUIRE_MCP_SERVERS();
    const StdioFaultRow& c = GetParam();
    auto client = open(fx::node_launch(fault_script(), {c.mode}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(mcp::initialize_session(*client));
    const auto group = client->process_group();
    ASSERT_TRUE(group);
    auto result = mcp::send_mcp_request(*client, "tools/call", {{"arguments", json::object()}, {"name", "go"}}, c.wait);
    if (c.result) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, *c.result);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // A server that is gone fails every later request at once the same way.
        if (c.mode != "silent") {
            auto later = mcp::send_mcp_request(*client, "tools/list", json::object(), mcp::k_long_tool_call_wait);
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error().message(), c.error);
        }
    }
    client->close();
    EXPECT_TRUE(fx::group_ended(*group)) << "the group outlived close()";
}

// Rows that must not wait use the longest wait: a call that waits it out hangs the test.
INSTANTIATE_TEST_SUITE_P(
    Modes, StdioSessionFaults,
    ::testing::Values(
        StdioFaultRow{"die", mcp::k_long_tool_call_wait, std::nullopt,
                  "the connector exited (exit status: 3): first problem | second problem | last words"},
        StdioFaultRow{"silent", 1500ms, std::nullopt, "the connector did not answer tools/call in time"},
        StdioFaultRow{"huge", mcp::k_long_tool_call_wait, std::nullopt, std::string(mcp::k_message_too_large)},
        StdioFaultRow{"bad_utf8", 60s, json{{"ok", true}}, ""},
        StdioFaultRow{"null_error", 60s, json{{"ok", true}}, ""},
        StdioFaultRow{"string_id", 60s, json{{"right", true}}, ""}),
    [](const ::testing::TestParamInfo<StdioFaultRow>& info) { return info.param.mode; });

TEST(StdioSession, ExitBeforeAnyAnswerGivesTheStatusAndAMaskedTail) {
    BRIND_REQUIRE_MCP_SERVERS();
    auto launch = fx::node_launch(fault_script(), {"exit_now"});
    launch.secret_env = {{"TOKEN_FOR_TEST", "s3cr3t-token"}};
    auto client = open(std::move(launch));
    ASSERT_TRUE(client);
    auto init = mcp::initialize_session(*client, mcp::k_long_tool_call_wait);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message(), "the connector exited (exit status: 1): starting | secret value is ******** | fatal: no config");
}

TEST(StdioSession, SecretsReachTheChildsEnvironmentOnly) {
    BRIND_REQUIRE_MCP_SERVERS();
    fx::ScopedEnv keys;
    keys.set("OPENAI_API_KEY", "sk-users-own-key");  // the user's, not the connector's
    keys.set("GEMINI_API_KEY", "users-gemini-key");
    auto launch = fx::node_launch(fx::everything_script(), {"stdio"});
    launch.secret_env = {{"BRIND_TEST_SECRET", "value-1"}, {"GEMINI_API_KEY", "the-connectors-own"}};
    auto client = open(std::move(launch));
    ASSERT_TRUE(client);
    ASSERT_TRUE(mcp::initialize_session(*client));
    auto env = mcp::call_tool(*client, "get-env", json::object(), mcp::k_tool_call_wait);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_NE(first_text(*env).find("\"BRIND_TEST_SECRET\": \"value-1\""), std::string::npos);
    EXPECT_EQ(first_text(*env).find("OPENAI_API_KEY"), std::string::npos) << "an inherited provider key";
    EXPECT_NE(first_text(*env).find("\"GEMINI_API_KEY\": \"the-connectors-own\""), std::string::npos);
    EXPECT_EQ(std::getenv("BRIND_TEST_SECRET"), nullptr);
}

TEST(StdioSession, CloseEndsAGrandchildHoldingTheOutputAndLeavesNoThreadOrZombie) {
    BRIND_REQUIRE_MCP_SERVERS();
    const auto threads_before = fx::thread_count();
    pid_t group = 0;
    {
        auto client = open(fx::node_launch(fault_script(), {"grandchild"}));
        ASSERT_TRUE(client);
        ASSERT_TRUE(mcp::initialize_session(*client));
        auto result = mcp::call_tool(*client, "go", json::object(), 60s);
        ASSERT_TRUE(result) << result.error().message();
        group = *client->process_group();
        client->close();
    }
    EXPECT_TRUE(fx::group_ended(group)) << "the grandchild outlived close()";
    // Reaped: no child of ours is left, zombie or not.
    EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1);
    EXPECT_EQ(fx::thread_count(), threads_before);
}

TEST(StdioSession, ACloseFailsAWaitingRequestAtOnce) {
    BRIND_REQUIRE_MCP_SERVERS();
    auto client = open(fx::node_launch(fault_script(), {"silent"}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(mcp::initialize_session(*client));
    std::optional<mcp::McpResult<json>> outcome;
    std::thread caller([&] { outcome = mcp::call_tool(*client, "go", json::object(), mcp::k_long_tool_call_wait); });
    // Whether the close comes before the call or during its wait, the call ends at once.
    client->close();
    caller.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().message(), "the connector stopped");
}

TEST(StdioSession, AServerThatStopsReadingHoldsUpNeitherARequestNorAStop) {
    constexpr auto k_generous = 30s;
    const json big = {{"blob", std::string(4u << 20, 'x')}};
    // Should a write block for ever, killing the server is what lets the test end.
    auto unstick = [](mcp::McpClient& client) {
        if (auto group = client.process_group()) ::kill(-*group, SIGKILL);
    };

    // A request too large for the pipe ends at its own deadline, like one never answered.
    auto first = deaf_server();
    ASSERT_TRUE(first);
    auto request = std::async(std::launch::async, [&] { return mcp::send_mcp_request(*first, "tools/call", big, 1s); });
    if (request.wait_for(k_generous) != std::future_status::ready) {
        ADD_FAILURE() << "the request outlived its wait";
        unstick(*first);
    }
    auto r = request.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the connector did not answer tools/call in time");

    // A stop while a request is stuck writing returns at once, and so does the request.
    auto second = deaf_server();
    ASSERT_TRUE(second);
    const pid_t pid = *second->process_group();
    auto stuck = std::async(std::launch::async,
                            [&] { return mcp::send_mcp_request(*second, "tools/call", big, mcp::k_long_tool_call_wait); });
    const bool full = fx::eventually([&] { return input_pipe_full(pid); });
    if (!full) unstick(*second);
    ASSERT_TRUE(full) << "the request never filled the server's input";
    auto stop = std::async(std::launch::async, [&] { second->close(); });
    if (stop.wait_for(k_generous) != std::future_status::ready) {
        ADD_FAILURE() << "the stop waited for the stuck write";
        unstick(*second);
    }
    stop.get();
    auto s = stuck.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the connector stopped");
    EXPECT_TRUE(fx::group_ended(pid));
}

TEST(McpAnswers, WhatAnAnswerBecomes) {
    struct Case {
        json answer;
        std::optional<json> result;
        std::string error;
    } cases[] = {
        {json::parse(R"({"id":5,"jsonrpc":"2.0","result":{}})"), json::object(), ""},
        {json::parse(R"({"id":5,"result":[1,2]})"), json::array({1, 2}), ""},
        {json::parse(R"({"id":5,"error":{"code":-1,"message":"tool broke"}})"), std::nullopt, "tool broke"},
        {json::parse(R"({"id":5,"error":"bad"})"), std::nullopt, "error"},
        {json::parse(R"({"id":5,"error":{"code":-1}})"), std::nullopt, "error"},
        {json::parse(R"({"id":5,"error":{"message":"both"},"result":{}})"), std::nullopt, "both"},
        {json::parse(R"({"id":5,"error":null,"result":{"ok":true}})"), json{{"ok", true}}, ""},
        {json::parse(R"({"id":5})"), json(nullptr), ""},
        {json::parse(R"([1])"), json(nullptr), ""},
    };
    for (const auto& c : cases) {
        auto got = mcp::detail::answer_result(c.answer);
        if (c.result) {
            ASSERT_TRUE(got) << c.answer.dump();
            EXPECT_EQ(*got, *c.result) << c.answer.dump();
        } else {
            ASSERT_FALSE(got) << c.answer.dump();
            EXPECT_EQ(got.error().message(), c.error) << c.answer.dump();
        }
    }
}
