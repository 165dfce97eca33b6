// The command-line client, run as a real program against real servers.

#include "mcp_servers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

using namespace brind;
namespace fx = brind::testing;
using nlohmann::json;

namespace {

std::string mcp_client_program() { return std::string(BRIND_BINARY_DIR) + "/tests/programs/mcp_client"; }

process::RunOutput run_client(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), mcp_client_program());
    auto out = process::run({.argv = std::move(args), .env_set = std::move(env)}, std::chrono::seconds(120), nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out : process::RunOutput{};
}

// The steps printed, one JSON object a line.
std::vector<json> steps(const std::string& out) {
    std::vector<json> parsed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line));
    return parsed;
}

}  // namespace

TEST(McpClientProgram, BothTransportsOfTheEverythingServer) {
    BRIND_REQUIRE_MCP_SERVERS();
    const int port = fx::free_port();
    fx::HttpServerChild server({"node", fx::everything_script(), "streamableHttp"},
                                    {{"PORT", std::to_string(port)}}, "listening on port", false);
    ASSERT_TRUE(server.running()) << server.seen();
    const std::vector<std::string> call = {"--call", "echo", "--args", R"({"message":"hi"})"};
    struct Case {
        std::string name;
        std::vector<std::string> target;
    } cases[] = {
        {"stdio", {"node", fx::everything_script(), "stdio"}},
        {"http", {"http://127.0.0.1:" + std::to_string(port) + "/mcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = call;
        args.insert(args.end(), c.target.begin(), c.target.end());
        auto out = run_client(args);
        EXPECT_TRUE(out.status.success()) << out.out << out.err;
        auto printed = steps(out.out);
        ASSERT_EQ(printed.size(), 3u) << out.out;
        EXPECT_EQ(printed[0]["step"], "initialize");
        EXPECT_EQ(printed[1]["step"], "tools");
        EXPECT_NE(std::ranges::find(printed[1]["tools"], "echo"), printed[1]["tools"].end());
        EXPECT_EQ(printed[2]["step"], "call");
        EXPECT_EQ(printed[2]["result"]["content"][0]["text"], "Echo: hi");
    }
}

TEST(McpClientProgram, ADyingServerFailsWithItsExitText) {
    BRIND_REQUIRE_MCP_SERVERS();
    auto out = run_client({"--call", "go", "--args", "{}", "node", fx::mcp_npm_dir() + "/fault_server.mjs", "die"});
    EXPECT_FALSE(out.status.success());
    auto printed = steps(out.out);
    ASSERT_FALSE(printed.empty()) << out.err;
    EXPECT_EQ(printed.back(),
              (json{{"error", "the connector exited (exit status: 3): first problem | second problem | last words"},
                    {"step", "call"}}));
}

TEST(McpClientProgram, TheBearerComesFromTheNamedVariable) {
    auto out = run_client({"--bearer-env", "BRIND_TEST_UNSET_TOKEN", "http://127.0.0.1:1/mcp"});
    EXPECT_FALSE(out.status.success());
    EXPECT_EQ(steps(out.out).at(0)["error"], "the variable BRIND_TEST_UNSET_TOKEN is not set");
}
