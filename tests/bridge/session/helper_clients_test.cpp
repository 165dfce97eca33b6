// The helper server against real MCP clients: the project's own command-line client and the
// MCP SDK's Streamable HTTP client, each with the chat's token in the bearer header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/session/helper_server.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/preview_tools.hpp"
#include "fixtures/scoped_env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

namespace hc = brind::bridge;

constexpr const char* k_hc_chat = "client-chat";
constexpr const char* k_hc_token_var = "BRIND_HELPER_CLIENT_TOKEN";

nlohmann::json hc_golden_tools() {
    std::ifstream in(std::string(BRIND_BRIDGE_FIXTURES) + "/preview_tools.json");
    return nlohmann::json::parse(in);
}

std::vector<nlohmann::json> hc_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    for (auto line : brind::text::split(out, "\n"))
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

class HelperClients : public ::testing::Test {
protected:
    void SetUp() override {
        brind::process::ignore_sigpipe();
        hc::reset_live_bridge_sessions_for_tests();
        server_ = hc::helper_server();
        ASSERT_TRUE(server_);
        env_.set(k_hc_token_var, hc::helper_token_for(k_hc_chat)->c_str());
        url_ = hc::helper_address(server_->port, k_hc_chat);
    }
    void TearDown() override { hc::reset_live_bridge_sessions_for_tests(); }

    std::optional<hc::HelperServer> server_;
    brind::testing::ScopedEnv env_;
    std::string url_;
};

TEST(HelperToolDefinitions, MatchTheGoldenFileByteForByte) {
    EXPECT_EQ(hc::preview_tool_defs().dump(), hc_golden_tools().dump());
    EXPECT_EQ(hc::preview_tool_defs().dump(2) + "\n", [] {
        std::ifstream in(std::string(BRIND_BRIDGE_FIXTURES) + "/preview_tools.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }());
}

TEST_F(HelperClients, TheProjectsOwnClientWithTheBearerHeader) {
    brind::process::SpawnOptions options;
    options.argv = {BRIND_MCP_CLIENT, "--bearer-env", k_hc_token_var, "--call", "preview_read", "--args", "{}", url_};
    auto run = brind::process::run(std::move(options), std::chrono::seconds(20), nullptr);
    ASSERT_TRUE(run) << run.error().long_form();
    const auto lines = hc_lines(run->out);
    ASSERT_EQ(lines.size(), 3u) << run->out << run->err;
    EXPECT_EQ(lines[0]["serverInfo"], (nlohmann::json{{"name", "brindlemarsh"}, {"version", "0.1.0"}}));
    nlohmann::json names = nlohmann::json::array();
    for (const auto& tool : hc_golden_tools()) names.push_back(tool["name"]);
    EXPECT_EQ(lines[1]["tools"], names);
    // No pane in this program: the call is the tool's own failure, not a protocol error.
    EXPECT_EQ(lines[2]["result"]["isError"], true);
    EXPECT_EQ(lines[2]["result"]["content"][0]["text"], hc::k_preview_not_ready_text);

    // Without the token the client gets no further than its first request.
    brind::process::SpawnOptions bare;
    bare.argv = {BRIND_MCP_CLIENT, url_};
    auto refused = brind::process::run(std::move(bare), std::chrono::seconds(20), nullptr);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status.code, 0);
}

TEST_F(HelperClients, TheSdkClientWithTheBearerHeader) {
    const std::filesystem::path sdk(BRIND_MCP_NPM);
    if (!std::filesystem::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
        GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp/npm (run scripts/setup)";
    brind::process::SpawnOptions options;
    options.argv = {"node", std::string(BRIND_BRIDGE_CLIENTS) + "/sdk_client.mjs", sdk.string(), url_, k_hc_token_var};
    auto run = brind::process::run(std::move(options), std::chrono::seconds(25), nullptr);
    ASSERT_TRUE(run) << run.error().long_form();
    const auto out = nlohmann::json::parse(run->out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << run->out << run->err;
    ASSERT_FALSE(out.contains("error")) << out["error"];
    EXPECT_EQ(out["serverInfo"], (nlohmann::json{{"name", "brindlemarsh"}, {"version", "0.1.0"}}));
    EXPECT_EQ(out["tools"], hc_golden_tools());
    EXPECT_EQ(out["call"]["isError"], true);
    EXPECT_EQ(out["call"]["content"][0]["text"], hc::k_preview_not_ready_text);
    bool saw_get = false;
    for (const auto& exchange : out["exchanges"]) {
        EXPECT_EQ(exchange["origin"], false) << exchange;
        if (exchange["method"] == "GET") {
            saw_get = true;
            EXPECT_EQ(exchange["status"], 405) << "the event stream is refused, and the client goes on";
        }
    }
    // The SDK asks for its event stream after the initialization; the record shows it.
    RecordProperty("sdk_exchanges", out["exchanges"].dump());
    EXPECT_TRUE(saw_get) << "the SDK asks for its event stream once it is initialized";
}

}  // namespace
