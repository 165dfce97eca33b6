// The MCP client against server-everything: the connect time (start to tools listed) and
// 1,000 echo calls, over standard streams (the login-shell start line a connector uses) and
// over streamable HTTP on a loopback port. With --compare, the SDK's own client
// (bench/mcp_bench_sdk.mjs) runs the same work afterwards and both sets of times are printed.
// Needs node and tests/mcp/npm/node_modules (scripts/setup installs them).

#include "mcp/client_session.hpp"
#include "mcp/mcp_servers.hpp"
#include "platform/process.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace brind;
using nlohmann::json;

namespace fx = brind::testing;
constexpr int k_calls = 1000;

std::string g_http_url;

mcp::StdioLaunch everything_launch() { return fx::node_launch(fx::everything_script(), {"stdio"}); }

std::shared_ptr<mcp::McpClient> connect(bool http, benchmark::State& state) {
    auto opened = http ? mcp::McpClient::open_http({.url = g_http_url}) : mcp::McpClient::open_stdio(everything_launch());
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return nullptr;
    }
    auto client = *opened;
    if (auto init = mcp::initialize_session(*client); !init) {
        state.SkipWithError(init.error().message().c_str());
        return nullptr;
    }
    if (auto tools = mcp::list_tools(*client); !tools) {
        state.SkipWithError(tools.error().message().c_str());
        return nullptr;
    }
    return client;
}

void BM_Connect(benchmark::State& state) {
    const bool http = state.range(0) == 1;
    for (auto _ : state) {
        auto client = connect(http, state);
        if (!client) return;
        state.PauseTiming();
        client->close();
        state.ResumeTiming();
    }
}

void BM_Echo1000(benchmark::State& state) {
    const bool http = state.range(0) == 1;
    auto client = connect(http, state);
    if (!client) return;
    for (auto _ : state) {
        for (int i = 0; i < k_calls; ++i) {
            auto r = mcp::call_tool(*client, "echo", {{"message", "m" + std::to_string(i)}}, mcp::k_tool_call_wait);
            if (!r) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
        }
    }
    client->close();
}

BENCHMARK(BM_Connect)->ArgName("http")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Echo1000)->ArgName("http")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bool compare = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--compare") == 0) {
            compare = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (auto why = fx::mcp_servers_missing(); !why.empty()) {
        std::cerr << "mcp_bench: " << why << "\n";
        return 1;
    }
    const int port = fx::free_port();
    g_http_url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    fx::HttpServerChild server({"node", fx::everything_script(), "streamableHttp"}, {{"PORT", std::to_string(port)}},
                               "listening on port", false);
    if (!server.running()) {
        std::cerr << "mcp_bench: server-everything did not start: " << server.seen() << "\n";
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (compare) {
        auto shell = process::build_login_shell_command("");
        auto sdk = process::run({.argv = {"node", std::string(BRIND_SOURCE_DIR) + "/bench/mcp_bench_sdk.mjs", fx::mcp_npm_dir(),
                                          shell.program, g_http_url}},
                                std::chrono::minutes(10), nullptr);
        if (!sdk || !sdk->status.success()) {
            std::cerr << "mcp_bench: the SDK client failed: " << (sdk ? sdk->err : sdk.error().message()) << "\n";
            return 1;
        }
        std::cout << "SDK client (ms): " << sdk->out;
    }
    return 0;
}
