#pragma once
// The pieces of the MCP client that its two transports share (private to the module).

#include "mcp/client_session.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brind::mcp::detail {

// The reply to a request the server sent: {} for "ping", {"roots":[]} for "roots/list",
// error -32601 for anything else; the id copied as it came.
nlohmann::json reply_to_server_request(const nlohmann::json& request);

// Whether a received object answers a request: it has a "result" or a non-null "error".
bool is_answer(const nlohmann::json& message);

// What an answer becomes: its error's "message" (or "error"), else a copy of "result",
// else JSON null.
McpResult<nlohmann::json> answer_result(const nlohmann::json& answer);

// The answer's id when it is a non-negative integer.
std::optional<std::uint64_t> answer_id(const nlohmann::json& message);

// ---- standard streams ----
struct StdioConnection;
struct StdioHandle {
    std::shared_ptr<StdioConnection> connection;
    std::vector<std::thread> threads;  // the stdout reader and the stderr reader
};
McpResult<StdioHandle> start_stdio(StdioLaunch launch);
McpResult<nlohmann::json> stdio_request(StdioHandle& handle, const nlohmann::json& message, std::uint64_t id,
                                        std::string_view method, std::chrono::milliseconds wait,
                                        const NotificationSink& on_notification);
McpResult<void> stdio_notify(StdioHandle& handle, const nlohmann::json& message);
void stdio_close(StdioHandle& handle);
std::optional<pid_t> stdio_process_group(const StdioHandle& handle);

// ---- streamable HTTP ----
struct HttpConnection;
std::unique_ptr<HttpConnection, void (*)(HttpConnection*)> open_http_connection(HttpEndpoint endpoint);
// One message with at most one refresh after a 401: an answer, no answer (nullopt), or an error.
McpResult<std::optional<nlohmann::json>> send_mcp_http_message(HttpConnection& connection,
                                                               const nlohmann::json& message,
                                                               std::optional<std::uint64_t> request_id,
                                                               const NotificationSink& on_notification);
std::optional<std::string> http_session_id(const HttpConnection& connection);

}  // namespace brind::mcp::detail
