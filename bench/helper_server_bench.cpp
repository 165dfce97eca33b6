// The helper MCP server's answers over loopback, one connection a request as its clients
// send them: a ping, and a tools/list whose answer is the eight tool definitions. Each
// benchmark reports requests per second; beside them, the reading of recorded lsof and ss
// listings of 2,000 listeners each, which the local-servers poll parses every few seconds.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bridge/session/helper_server.hpp"
#include "bridge/page/local_servers.hpp"
#include "platform/process.hpp"

namespace {

namespace hb = brind::bridge;

std::string hb_exchange(std::uint16_t port, const std::string& request) {
    brind::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string hb_request(std::uint16_t port, const std::string& token, const std::string& body) {
    return "POST /mcp/bench-chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void run_requests(benchmark::State& state, const std::string& body) {
    brind::process::ignore_sigpipe();
    const auto server = hb::helper_server();
    if (!server) {
        state.SkipWithError("the helper server did not start");
        return;
    }
    const std::string request = hb_request(server->port, *hb::helper_token_for("bench-chat"), body);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = hb_exchange(server->port, request);
        if (!answer.starts_with("HTTP/1.1 200 OK")) {
            state.SkipWithError("a request was not answered");
            return;
        }
        bytes += answer.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_HelperPing(benchmark::State& state) { run_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); }
BENCHMARK(BM_HelperPing)->UseRealTime();

void BM_HelperToolsList(benchmark::State& state) {
    run_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
BENCHMARK(BM_HelperToolsList)->UseRealTime();

void BM_ListenerListings(benchmark::State& state) {
    std::string lsof, ss;
    for (int i = 0; i < 2000; ++i) {
        const std::string port = std::to_string(20000 + i);
        lsof += "p" + std::to_string(1000 + i) + "\nf" + std::to_string(i % 50) + "\nn*:" + port + "\n";
        ss += "LISTEN 0 511 0.0.0.0:" + port + " 0.0.0.0:* users:((\"node\",pid=" + std::to_string(1000 + i) + ",fd=21))\n";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(hb::parse_lsof_listeners(lsof));
        benchmark::DoNotOptimize(hb::parse_ss_listeners(ss));
    }
    state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_ListenerListings);

}  // namespace

BENCHMARK_MAIN();
