#include "bridge/helper_server.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/live_sessions.hpp"
#include "platform/temp_files.hpp"

namespace brind::bridge {
namespace {

constexpr std::size_t k_helper_token_digits = 32;
constexpr std::size_t k_longest_helper_route = 128;

struct HelperTokens {
    std::mutex mutex;  // never held with another lock
    std::map<std::string, std::string> by_chat;
};

HelperTokens& helper_tokens() {
    static auto* tokens = new HelperTokens;
    return *tokens;
}

std::optional<HelperServer> start_helper_server() {
    // FIXME: the helper-server order (the helper MCP server's routes, tools and preview
    // ownership) binds the loopback listener and starts the server thread here; until then
    // the server is unavailable and sessions start without the attachment.
    return std::nullopt;
}

}  // namespace

std::optional<HelperServer> helper_server() {
    static const std::optional<HelperServer> state = start_helper_server();
    return state;
}

std::optional<std::string> make_helper_token() {
    std::string token = files::random_hex(k_helper_token_digits);
    if (token.size() != k_helper_token_digits) return std::nullopt;
    return token;
}

std::optional<std::string> helper_token_for(const std::string& chat_id) {
    auto& tokens = helper_tokens();
    std::lock_guard lock(tokens.mutex);
    if (auto it = tokens.by_chat.find(chat_id); it != tokens.by_chat.end()) return it->second;
    auto token = make_helper_token();
    if (!token) return std::nullopt;
    tokens.by_chat.emplace(chat_id, *token);
    return token;
}

void forget_helper_token(const std::string& chat_id) {
    auto& tokens = helper_tokens();
    std::lock_guard lock(tokens.mutex);
    tokens.by_chat.erase(chat_id);
}

void forget_all_helper_tokens_for_tests() {
    auto& tokens = helper_tokens();
    std::lock_guard lock(tokens.mutex);
    tokens.by_chat.clear();
}

void clear_pending_preview_url(const std::string&) {
    // FIXME: the helper-server order keeps the preview owner and releases it here.
}

bool helper_route_admits(std::string_view chat_id) {
    if (chat_id.empty() || chat_id.size() > k_longest_helper_route) return false;
    for (char c : chat_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string helper_address(std::uint16_t port, std::string_view chat_id) {
    std::string out = "http://127.0.0.1:" + std::to_string(port) + "/mcp/";
    out += chat_id;
    return out;
}

std::optional<HelperAttachment> helper_attachment(std::string_view driver_id, std::uint16_t port,
                                                  std::string_view chat_id, const std::string& token) {
    const std::string address = helper_address(port, chat_id);
    const std::string name(k_helper_server_name);
    HelperAttachment out;
    out.env.emplace_back(std::string(k_helper_token_env), token);
    if (driver_id == "codex") {
        out.prefix = {"-c", "mcp_servers." + name + ".url=" + nlohmann::json(address).dump(),
                      "-c", "mcp_servers." + name + ".bearer_token_env_var=" +
                                nlohmann::json(std::string(k_helper_token_env)).dump(),
                      "-c", "mcp_servers." + name + ".tool_timeout_sec=1800"};
        return out;
    }
    if (driver_id == "claude") {
        nlohmann::ordered_json server;
        server["type"] = "http";
        server["url"] = address;
        server["headers"] = {{"Authorization", "Bearer ${" + std::string(k_helper_token_env) + "}"}};
        nlohmann::ordered_json config;
        config["mcpServers"][name] = std::move(server);
        out.suffix = {"--mcp-config", config.dump()};
        return out;
    }
    return std::nullopt;
}

std::optional<HelperAttachment> attach_helper(std::string_view driver_id, const std::string& chat_id) {
    if (driver_id != "claude" && driver_id != "codex") return std::nullopt;
    if (chat_id.find(k_side_session_marker) != std::string::npos) return std::nullopt;
    if (!helper_route_admits(chat_id)) return std::nullopt;
    const auto server = helper_server();
    if (!server) return std::nullopt;
    const auto token = helper_token_for(chat_id);
    if (!token) return std::nullopt;
    return helper_attachment(driver_id, server->port, chat_id, *token);
}

}  // namespace brind::bridge
