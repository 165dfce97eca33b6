#pragma once
// The MCP client: a JSON-RPC 2.0 session with one connector's server over either
// transport (mcp/transport.hpp).
//
//   auto client = TRY(McpClient::open_stdio(TRY(stdio_launch_for(connector))));
//   TRY(initialize_session(*client));
//   auto tools = TRY(list_tools(*client));
//   auto result = TRY(call_tool(*client, "echo", {{"message", "hi"}}, k_tool_call_wait));
//   client->close();
//
// Requests to one client are serialised: each holds the client's lock for its whole wait.
// Different clients run in parallel. The server's own requests are answered by the client
// ("ping" and "roots/list"; anything else is refused with -32601).

#include "mcp/transport.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brind::mcp {

// The waits of the requests over standard streams (HTTP exchanges keep their own limits).
inline constexpr std::chrono::milliseconds k_initialize_wait{90'000};
inline constexpr std::chrono::milliseconds k_tools_list_wait{30'000};  // each page
inline constexpr std::chrono::milliseconds k_tool_call_wait{120'000};
inline constexpr std::chrono::milliseconds k_long_tool_call_wait{600'000};
// The most pages one listing of tools asks for.
inline constexpr std::size_t k_max_tool_pages = 10;

inline constexpr std::string_view k_protocol_version = "2025-06-18";
inline constexpr std::string_view k_client_name = "BRINDLEMARSH";
inline constexpr std::string_view k_client_version = "0.1.0";

// Gets each notification the server sends while a request waits (progress reports, log
// messages): the whole JSON-RPC message.
using NotificationSink = std::function<void(const nlohmann::json& message)>;

class McpClient {
public:
    enum class Kind { stdio, http };

    // Starts the server and its reader threads. "could not start {command}" when the
    // program cannot be started.
    static McpResult<std::shared_ptr<McpClient>> open_stdio(StdioLaunch launch);
    // Nothing is sent yet; fails only when the address cannot be used at all.
    static McpResult<std::shared_ptr<McpClient>> open_http(HttpEndpoint endpoint);

    ~McpClient();  // close()
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    Kind kind() const;

    // Ends the connection: a standard-stream server is killed with its whole process group
    // and reaped, and its reader threads are joined; waiting requests fail with "the
    // connector stopped". An HTTP session is simply forgotten. Later calls do nothing.
    void close();

    // The server's process group (standard streams), while it runs.
    std::optional<pid_t> process_group() const;
    // The "mcp-session-id" the HTTP server gave last.
    std::optional<std::string> session_id() const;

    struct Impl;
    explicit McpClient(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The next request id: one process-wide counter from 1, shared by every client.
std::uint64_t next_mcp_request_id();

// Sends a request and waits for its answer: the answer's "result" (JSON null when it has
// none), or an error: the answer's error "message", "the connector did not answer
// {method} in time", "the connector exited ({status}): {tail}", "the connector stopped",
// "no answer to {method}", or what the HTTP transport reports (NeedsSignIn included).
// `wait` bounds a standard-stream request on runtime::clock(); HTTP keeps its own limits.
McpResult<nlohmann::json> send_mcp_request(McpClient& client, std::string_view method, const nlohmann::json& params,
                                           std::chrono::milliseconds wait, const NotificationSink& on_notification = {});

// Sends a notification without params ("notifications/initialized").
McpResult<void> send_mcp_notification(McpClient& client, std::string_view method);

// {"capabilities":{},"clientInfo":{"name":"BRINDLEMARSH","version":"0.1.0"},"protocolVersion":"2025-06-18"}
nlohmann::json initialize_params();

// `initialize`, then "notifications/initialized". The server's initialize result.
McpResult<nlohmann::json> initialize_session(McpClient& client, std::chrono::milliseconds wait = k_initialize_wait);

// Every tool the server lists, page by page (at most k_max_tool_pages); an empty
// nextCursor, or one repeating the last, ends the listing. A JSON array of tool objects.
McpResult<nlohmann::json> list_tools(McpClient& client, std::chrono::milliseconds page_wait = k_tools_list_wait);

// `tools/call`. With `on_progress`, the request carries a progress token and each
// "notifications/progress" for it is handed over (its params) while the call runs.
McpResult<nlohmann::json> call_tool(McpClient& client, std::string_view name, const nlohmann::json& arguments,
                                    std::chrono::milliseconds wait,
                                    const std::function<void(const nlohmann::json& progress)>& on_progress = {});

}  // namespace brind::mcp
