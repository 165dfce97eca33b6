// A command-line MCP client on the connectors' own session code:
//   mcp_client [--env NAME=VALUE]... [--bearer-env VAR] [--call TOOL --args JSON] URL_OR_COMMAND [ARG...]
// An http(s) address is spoken to over streamable HTTP; anything else is a command started
// by the login shell and spoken to over its standard streams. It initializes, lists the
// tools and optionally calls one, printing one JSON line per step; the exit status is 0
// only when every step succeeded. A bearer token is read from the environment variable
// that --bearer-env names, never taken from the arguments.

#include "mcp/client_session.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using nlohmann::json;
namespace process = brind::process;
namespace mcp = brind::mcp;
using brind::Error;

namespace {

int usage() {
    std::cerr << "usage: mcp_client [--env NAME=VALUE]... [--bearer-env VAR] [--call TOOL --args JSON] "
                 "URL_OR_COMMAND [ARG...]\n";
    return 2;
}

void print(const json& line) { std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl; }

int failed(std::string_view step, const mcp::McpError& error) {
    print({{"error", error.message()}, {"step", step}});
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> bearer_env, tool;
    json tool_args = json::object();
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--env") {
            const char* v = value();
            const char* eq = v ? std::strchr(v, '=') : nullptr;
            if (!eq || eq == v) return usage();
            env.emplace_back(std::string(v, eq), std::string(eq + 1));
        } else if (arg == "--bearer-env") {
            const char* v = value();
            if (!v) return usage();
            bearer_env = v;
        } else if (arg == "--call") {
            const char* v = value();
            if (!v) return usage();
            tool = v;
        } else if (arg == "--args") {
            const char* v = value();
            if (!v) return usage();
            auto parsed = brind::json::parse_strict(v);
            if (!parsed || !parsed->is_object()) {
                std::cerr << "mcp_client: --args needs a JSON object\n";
                return 2;
            }
            tool_args = std::move(*parsed);
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            break;
        }
    }
    if (i >= argc) return usage();
    const std::string target = argv[i];
    std::vector<std::string> rest(argv + i + 1, argv + argc);

    mcp::McpResult<std::shared_ptr<mcp::McpClient>> opened = std::unexpected(mcp::McpError(Error("")));
    if (target.starts_with("http://") || target.starts_with("https://")) {
        mcp::HttpEndpoint endpoint;
        endpoint.url = target;
        if (bearer_env) {
            const char* token = std::getenv(bearer_env->c_str());
            if (!token) {
                print({{"error", "the variable " + *bearer_env + " is not set"}, {"step", "open"}});
                return 1;
            }
            endpoint.bearer = token;
        }
        opened = mcp::McpClient::open_http(std::move(endpoint));
    } else {
        mcp::StdioLaunch launch;
        auto shell = process::build_login_shell_command(mcp::quote_command_line(target, rest));
        launch.argv.push_back(shell.program);
        launch.argv.insert(launch.argv.end(), shell.args.begin(), shell.args.end());
        launch.env = std::move(env);
        launch.display_command = target;
        opened = mcp::McpClient::open_stdio(std::move(launch));
    }
    if (!opened) return failed("open", opened.error());
    auto& client = **opened;

    auto init = mcp::initialize_session(client);
    if (!init) return failed("initialize", init.error());
    json init_line = {{"step", "initialize"}};
    if (init->is_object()) {
        if (auto it = init->find("serverInfo"); it != init->end()) init_line["serverInfo"] = *it;
        if (auto it = init->find("protocolVersion"); it != init->end()) init_line["protocolVersion"] = *it;
    }
    if (auto session = client.session_id()) init_line["sessionId"] = *session;
    print(init_line);

    auto tools = mcp::list_tools(client);
    if (!tools) return failed("tools", tools.error());
    json names = json::array();
    for (const auto& t : *tools)
        if (t.is_object() && t.contains("name")) names.push_back(t["name"]);
    print({{"step", "tools"}, {"tools", names}});

    if (tool) {
        auto result = mcp::call_tool(client, *tool, tool_args, mcp::k_tool_call_wait);
        if (!result) return failed("call", result.error());
        print({{"result", *result}, {"step", "call"}});
        if (auto e = result->find("isError"); result->is_object() && e != result->end() && *e == true) return 1;
    }
    client.close();
    return 0;
}
