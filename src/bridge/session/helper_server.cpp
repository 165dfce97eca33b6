#include "bridge/session/helper_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/session/live_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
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

// The connection threads that may run at once; the accept loop waits for a free one.
struct HelperSlots {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t busy = 0;

    void acquire() {
        std::unique_lock lock(mutex);
        freed.wait(lock, [&] { return busy < k_helper_connection_threads; });
        ++busy;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            --busy;
        }
        freed.notify_one();
    }
};

HelperSlots& helper_slots() {
    static auto* slots = new HelperSlots;
    return *slots;
}

void helper_accept_loop(int listener, const std::string& server_token, std::uint16_t port) {
    int errors_in_a_row = 0;
    for (;;) {
        helper_slots().acquire();
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            helper_slots().release();
            if (errno == EINTR) continue;
            if (++errors_in_a_row >= k_helper_accept_errors_before_pause)
                runtime::clock().sleep_for(k_helper_accept_pause, nullptr);
            continue;
        }
        errors_in_a_row = 0;
        const bool started = runtime::spawn_thread("helper-conn", [connection, server_token, port] {
            try {
                serve_helper_connection(connection, server_token, port);
            } catch (...) {
                // A failed request only loses its own answer.
            }
            helper_slots().release();
        });
        if (!started) {
            process::UniqueFd dropped(connection);
            helper_slots().release();
        }
    }
}

std::optional<HelperServer> start_helper_server() {
    process::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    if (::listen(listener.get(), SOMAXCONN) != 0) return std::nullopt;
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
    HelperServer server;
    server.port = ntohs(addr.sin_port);
    auto token = make_helper_token();
    if (!token) return std::nullopt;
    server.server_token = *token;
    // The listener lives as long as the process: the accept thread is never joined.
    const int fd = listener.get();
    if (!runtime::spawn_thread("helper-accept", [fd, token = server.server_token, port = server.port] {
            try {
                helper_accept_loop(fd, token, port);
            } catch (...) {
            }
        }))
        return std::nullopt;
    listener.release();
    return server;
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

bool helper_route_admits(std::string_view chat_id) {
    if (chat_id.empty() || chat_id.size() > k_longest_helper_route) return false;
    for (char c : chat_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> check_helper_route(std::string_view server_token, std::string_view token,
                                              std::string_view session_id) {
    if (!helper_route_admits(session_id)) return std::nullopt;
    auto& tokens = helper_tokens();
    std::lock_guard lock(tokens.mutex);
    const auto it = tokens.by_chat.find(std::string(session_id));
    const std::string_view expected = it != tokens.by_chat.end() ? std::string_view(it->second) : server_token;
    if (!same_token(token, expected)) return std::nullopt;
    return std::string(session_id);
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
