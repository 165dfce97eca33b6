#include "mcp/live_servers.hpp"

#include "mcp/connector_sign_in.hpp"
#include "mcp/tool_names.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace brind::mcp {
namespace {

// The reverse-engineering connector offers many more tools than the agent should see.
constexpr std::array<std::string_view, 28> k_rea_tools{
    "open_binary",          "close_binary",
    "binary_session",       "binary_overview",
    "inspect_analysis_view", "get_evidence_bundle",
    "analyze_function",     "search_procedures",
    "search_strings",       "procedure_pseudo_code",
    "procedure_callers",    "procedure_callees",
    "xrefs",                "inspect_pe_resources",
    "inspect_go_binary",    "inspect_rust_binary",
    "inspect_managed_artifact", "inspect_managed_members",
    "inspect_artifact",     "extract_artifact",
    "analyze_javascript_application", "inspect_electron_fuses",
    "inspect_android_package", "search_android_classes",
    "inspect_android_class", "inspect_android_method",
    "trace_android_references", "inspect_web_network_capture",
};
// Tools that spend money or make projects without asking.
constexpr std::array<std::string_view, 3> k_supabase_skipped{"confirm_cost", "create_project", "create_branch"};

bool catalogue_keeps(std::string_view catalog, std::string_view tool) {
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), tool) != list.end(); };
    if (catalog == "rea") return in(k_rea_tools);
    if (catalog == "supabase") return !in(k_supabase_skipped);
    return true;
}

struct Table {
    std::mutex mutex;  // the table lock
    std::unordered_map<std::string, LiveServerHandle> records;
};
Table& table() {
    static auto* t = new Table;
    return *t;
}

SignInSeam sign_in_seam() {
    SignInSeam seam;
    seam.load = [](const std::string& id) -> std::optional<SignInTokens> {
        auto record = load_connector_sign_in(id);
        if (!record) return std::nullopt;
        return SignInTokens{record->access_token, record->refresh_token, record->expires_at};
    };
    seam.refresh = [](const std::string& id) { return refresh_connector_sign_in(id); };
    return seam;
}

McpResult<std::shared_ptr<McpClient>> open_transport(const Connector& connector) {
    if (connector.kind == "http") return McpClient::open_http(http_endpoint_for(connector, sign_in_seam()));
    return McpClient::open_stdio(TRY(stdio_launch_for(connector)));
}

}  // namespace

LiveServerView view_of(const LiveServer& record) {
    std::lock_guard lock(record.mutex);
    return {record.state, record.tools, record.error, record.client};
}

LiveServerHandle put_live_server(LiveServerHandle record) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto& slot = t.records[record->connector_id];
    return std::exchange(slot, std::move(record));
}

LiveServerHandle take_live_server(std::string_view connector_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.records.find(std::string(connector_id));
    if (it == t.records.end()) return nullptr;
    LiveServerHandle record = std::move(it->second);
    t.records.erase(it);
    return record;
}

LiveServerHandle find_live_server(std::string_view connector_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.records.find(std::string(connector_id));
    return it == t.records.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, LiveServerHandle>> list_live_connector_servers() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return {t.records.begin(), t.records.end()};
}

std::vector<LiveServerHandle> live_server_handles() {
    std::vector<LiveServerHandle> out;
    for (auto& [id, record] : list_live_connector_servers()) out.push_back(std::move(record));
    return out;
}

std::vector<std::string> live_server_ids() {
    std::vector<std::string> out;
    for (auto& [id, record] : list_live_connector_servers()) out.push_back(id);
    return out;
}

void retire_live_server(const LiveServerHandle& record) {
    if (!record) return;
    std::shared_ptr<McpClient> client;
    {
        std::lock_guard lock(record->mutex);
        record->retired = true;
        client = std::move(record->client);
    }
    if (client) client->close();
}

std::vector<McpToolEntry> connector_tool_entries(const Connector& connector, const nlohmann::json& tools) {
    std::vector<McpToolEntry> entries;
    if (!tools.is_array()) return entries;
    GivenToolNames given;
    const bool typed_in = connector.catalog.starts_with("custom");
    for (const auto& tool : tools) {
        if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
        const std::string server_name = tool["name"].get<std::string>();
        if (!catalogue_keeps(connector.catalog, server_name)) continue;
        McpToolEntry e;
        e.name = connector_tool_name(connector.id, server_name, given);
        e.server_name = server_name;
        if (auto d = tool.find("description"); d != tool.end() && d->is_string())
            e.description = std::string(text::take_chars(d->get_ref<const std::string&>(), k_tool_description_chars));
        auto schema = tool.find("inputSchema");
        e.input_schema = schema != tool.end() && schema->is_object()
                             ? *schema
                             : nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
        auto annotations = tool.find("annotations");
        e.declared_read_only = annotations != tool.end() && annotations->is_object() &&
                               annotations->value("readOnlyHint", nlohmann::json()) == nlohmann::json(true);
        e.read_only = e.declared_read_only && !typed_in;
        entries.push_back(std::move(e));
    }
    return entries;
}

McpResult<OpenSession> open_connector_session(const Connector& connector) {
    auto client = TRY(open_transport(connector));
    auto listed = [&]() -> McpResult<nlohmann::json> {
        TRY(initialize_session(*client));
        return list_tools(*client);
    }();
    if (!listed) {
        client->close();
        return std::unexpected(std::move(listed).error());
    }
    return OpenSession{client, connector_tool_entries(connector, *listed)};
}

void run_connector_start(const Connector& connector, const LiveServerHandle& record) {
    auto opened = open_connector_session(connector);
    {
        std::lock_guard lock(record->mutex);
        if (!opened) {
            record->state = opened.error().needs_sign_in() ? k_state_signin : k_state_error;
            record->error = opened.error().message();
            return;
        }
        if (!record->retired) {
            record->client = opened->client;
            record->tools = std::move(opened->tools);
            record->state = k_state_connected;
            record->error.reset();
            return;
        }
    }
    // Stopped or replaced while it was starting: nothing would ever end this server.
    opened->client->close();
}

}  // namespace brind::mcp
