#pragma once
// The bridge's side of the helper MCP server that Claude Code and Codex sessions are given:
// its one-time start, the per-chat helper tokens, and the arguments that attach a chat's
// session to it.
//
// A helper token never goes on a command line, which every local user can read. The address
// the child is given carries only the chat id; the token travels in an
// "Authorization: Bearer" header that the child reads from an environment variable of ours.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"

namespace brind::bridge {

struct HelperServer {
    std::uint16_t port = 0;
    std::string server_token;  // 32 lower-case hex digits
};

// The state after the one start of the process (concurrent first callers wait for it);
// nothing when the server is unavailable.
std::optional<HelperServer> helper_server();

// 32 lower-case hex digits from the kernel's randomness.
std::optional<std::string> make_helper_token();

// The chat's token, made and kept on first use; nothing when none can be made.
std::optional<std::string> helper_token_for(const std::string& chat_id);
void forget_helper_token(const std::string& chat_id);
void forget_all_helper_tokens_for_tests();
// Releases the helper server's preview ownership when this chat holds it.
void clear_pending_preview_url(const std::string& chat_id);

// The variable of the child's environment that holds the chat's helper token.
inline constexpr std::string_view k_helper_token_env = "BRINDLEMARSH_HELPER_TOKEN";
// The helper server's name in the child's MCP configuration.
inline constexpr std::string_view k_helper_server_name = "brindlemarsh";

// Whether the helper server's routes admit this chat id: 1 to 128 ASCII letters, digits, "_"
// or "-".
bool helper_route_admits(std::string_view chat_id);

// What attaches one session to the helper server: arguments before the driver's (Codex),
// after them (Claude Code), and the pair that carries the token.
struct HelperAttachment {
    std::vector<std::string> prefix;
    std::vector<std::string> suffix;
    EnvPairs env;
};

// "http://127.0.0.1:{port}/mcp/{chat id}".
std::string helper_address(std::uint16_t port, std::string_view chat_id);
// The attachment of a "claude" or "codex" session; nothing for other drivers.
std::optional<HelperAttachment> helper_attachment(std::string_view driver_id, std::uint16_t port,
                                                  std::string_view chat_id, const std::string& token);
// The attachment of a chat's session, when the driver takes one, the chat is not a side
// session, the helper server runs, its routes admit the chat and a token can be had.
std::optional<HelperAttachment> attach_helper(std::string_view driver_id, const std::string& chat_id);

// The bounds of one request to the helper server.
inline constexpr std::size_t k_helper_body_limit = 1'048'576;
inline constexpr std::size_t k_helper_line_limit = 8 * 1024;
inline constexpr std::size_t k_helper_header_limit = 100;
inline constexpr std::size_t k_helper_read_buffer = 8192;
inline constexpr std::chrono::seconds k_helper_receive_timeout{30};
// At most this many connections are served at once; the next one waits in the listen queue.
inline constexpr std::size_t k_helper_connection_threads = 64;
// After this many accept errors in a row the loop pauses before it accepts again.
inline constexpr int k_helper_accept_errors_before_pause = 2;
inline constexpr std::chrono::milliseconds k_helper_accept_pause{100};

// The server's JSON-RPC answer to one request of the chat `session_id`; nothing for a request
// that gets none (a notification, a null id, anything but an object).
std::optional<nlohmann::json> helper_mcp_call(const nlohmann::json& request, const std::string& session_id);

// The chat id when `token` admits it: the chat's own token while it has a route, else the
// server token. Tokens are compared in constant time.
std::optional<std::string> check_helper_route(std::string_view server_token, std::string_view token,
                                              std::string_view session_id);

// Serves the one request of a connection and closes it; `connection` is owned from here on.
void serve_helper_connection(int connection, const std::string& server_token, std::uint16_t port);

// Equal length and bytes, in a time that depends on the length only.
bool same_token(std::string_view a, std::string_view b);

}  // namespace brind::bridge
