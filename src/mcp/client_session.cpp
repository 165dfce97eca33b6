// The MCP client session over either transport: ids, requests, answers, and the session
// steps (initialize, the paged tool listing, tool calls with progress).

#include "mcp/client_session.hpp"

#include "mcp/client_impl.hpp"

#include <atomic>
#include <mutex>

namespace brind::mcp {

using nlohmann::json;

struct McpClient::Impl {
    Kind kind = Kind::stdio;
    std::mutex request_mutex;  // the client lock: held across each whole request
    detail::StdioHandle stdio;
    std::unique_ptr<detail::HttpConnection, void (*)(detail::HttpConnection*)> http{nullptr, nullptr};
};

McpClient::McpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpClient::~McpClient() { close(); }
McpClient::Kind McpClient::kind() const { return impl_->kind; }

void McpClient::close() {
    // Not under the client lock: a request waiting for its answer must not hold the close up.
    if (impl_->kind == Kind::stdio) detail::stdio_close(impl_->stdio);
}

std::optional<pid_t> McpClient::process_group() const {
    if (impl_->kind != Kind::stdio) return std::nullopt;
    return detail::stdio_process_group(impl_->stdio);
}

std::optional<std::string> McpClient::session_id() const {
    if (impl_->kind != Kind::http) return std::nullopt;
    return detail::http_session_id(*impl_->http);
}

McpResult<std::shared_ptr<McpClient>> McpClient::open_stdio(StdioLaunch launch) {
    auto impl = std::make_unique<Impl>();
    impl->kind = Kind::stdio;
    impl->stdio = TRY(detail::start_stdio(std::move(launch)));
    return std::make_shared<McpClient>(std::move(impl));
}

McpResult<std::shared_ptr<McpClient>> McpClient::open_http(HttpEndpoint endpoint) {
    auto impl = std::make_unique<Impl>();
    impl->kind = Kind::http;
    impl->http = detail::open_http_connection(std::move(endpoint));
    return std::make_shared<McpClient>(std::move(impl));
}

std::uint64_t next_mcp_request_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

McpResult<json> send_mcp_request(McpClient& client, std::string_view method, const json& params,
                                 std::chrono::milliseconds wait, const NotificationSink& on_notification) {
    auto& impl = client.impl();
    std::lock_guard lock(impl.request_mutex);
    const std::uint64_t id = next_mcp_request_id();
    const json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    if (impl.kind == McpClient::Kind::stdio)
        return detail::stdio_request(impl.stdio, message, id, method, wait, on_notification);
    auto answer = TRY(detail::send_mcp_http_message(*impl.http, message, id, on_notification));
    if (!answer) return fail("no answer to " + std::string(method));
    return detail::answer_result(*answer);
}

McpResult<void> send_mcp_notification(McpClient& client, std::string_view method) {
    auto& impl = client.impl();
    std::lock_guard lock(impl.request_mutex);
    const json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (impl.kind == McpClient::Kind::stdio) return detail::stdio_notify(impl.stdio, message);
    TRY(detail::send_mcp_http_message(*impl.http, message, std::nullopt, {}));
    return {};
}

json initialize_params() {
    return {{"capabilities", json::object()},
            {"clientInfo", {{"name", k_client_name}, {"version", k_client_version}}},
            {"protocolVersion", k_protocol_version}};
}

McpResult<json> initialize_session(McpClient& client, std::chrono::milliseconds wait) {
    auto result = TRY(send_mcp_request(client, "initialize", initialize_params(), wait));
    TRY(send_mcp_notification(client, "notifications/initialized"));
    return result;
}

McpResult<json> list_tools(McpClient& client, std::chrono::milliseconds page_wait) {
    json tools = json::array();
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < k_max_tool_pages; ++page) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto result = TRY(send_mcp_request(client, "tools/list", params, page_wait));
        if (!result.is_object()) break;
        if (auto it = result.find("tools"); it != result.end() && it->is_array())
            for (auto& tool : *it) tools.push_back(std::move(tool));
        auto next = result.find("nextCursor");
        // An empty cursor, or the one just used, would only list the same page again.
        if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty() ||
            (cursor && *cursor == next->get_ref<const std::string&>()))
            break;
        cursor = next->get<std::string>();
    }
    return tools;
}

McpResult<json> call_tool(McpClient& client, std::string_view name, const json& arguments,
                          std::chrono::milliseconds wait, const std::function<void(const json&)>& on_progress) {
    json params = {{"arguments", arguments}, {"name", name}};
    NotificationSink sink;
    if (on_progress) {
        static std::atomic<std::uint64_t> next_token{1};
        const std::string token = "progress-" + std::to_string(next_token.fetch_add(1));
        params["_meta"] = {{"progressToken", token}};
        sink = [token, &on_progress](const json& message) {
            if (auto m = message.find("method"); m == message.end() || *m != "notifications/progress") return;
            const auto& p = message.find("params");
            if (p == message.end() || !p->is_object()) return;
            if (auto t = p->find("progressToken"); t != p->end() && *t == token) on_progress(*p);
        };
    }
    return send_mcp_request(client, "tools/call", params, wait, sink);
}

namespace detail {

json reply_to_server_request(const json& request) {
    json reply = {{"id", request.at("id")}, {"jsonrpc", "2.0"}};
    const auto& method = request.at("method");
    if (method == "roots/list") reply["result"] = {{"roots", json::array()}};
    else if (method == "ping") reply["result"] = json::object();
    else reply["error"] = {{"code", -32601}, {"message", "not supported by this client"}};
    return reply;
}

bool is_answer(const json& message) {
    if (!message.is_object()) return false;
    if (message.contains("result")) return true;
    auto e = message.find("error");
    return e != message.end() && !e->is_null();
}

McpResult<json> answer_result(const json& answer) {
    if (!answer.is_object()) return json(nullptr);
    // A null "error" beside a result is how some servers say "no error".
    if (auto e = answer.find("error"); e != answer.end() && !e->is_null()) {
        if (e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string()) return fail(m->get<std::string>());
        return fail("error");
    }
    if (auto r = answer.find("result"); r != answer.end()) return *r;
    return json(nullptr);
}

std::optional<std::uint64_t> answer_id(const json& message) {
    auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace detail

}  // namespace brind::mcp
