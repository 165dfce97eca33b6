#pragma once
// The two ways a connector's MCP server is reached, and the error type of the MCP layer.
//
// A standard-stream server is a child process started from a StdioLaunch (for a connector:
// its command line run by the user's login shell), spoken to one JSON message per line.
// A streamable HTTP server is an address POSTed to, each answer coming back as one JSON
// body or as an event stream that is read only as far as the answer.
// Opening and speaking to either is McpClient (mcp/client_session.hpp).

#include "mcp/connectors_file.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::mcp {

inline constexpr std::string_view k_needs_sign_in_text = "sign in to use this connector";

// An error of the MCP layer: the sentence the user sees (with its causes), and whether it
// means the connector needs a sign-in first. Callers recognise that by needs_sign_in(),
// never by the text. Converts to and from a plain Error, so TRY works across both.
class McpError {
public:
    McpError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
    static McpError needs_sign_in_error();

    bool needs_sign_in() const { return needs_sign_in_; }
    const std::string& message() const { return error_.message(); }
    const Error& error() const { return error_; }
    operator Error() const { return error_; }  // NOLINT: implicit on purpose

private:
    Error error_;
    bool needs_sign_in_ = false;
};

template <typename T = void>
using McpResult = std::expected<T, McpError>;

// The largest message a server may send (one stdio line, one HTTP body or event).
inline constexpr std::size_t k_max_message_bytes = 16u << 20;
inline constexpr std::string_view k_message_too_large = "the connector sent a message over 16 MiB";
// How much of a standard-stream server's standard error is kept for the "exited" message.
inline constexpr std::size_t k_stderr_tail_bytes = 4000;
// After a server's standard output ends, how long its exit status is waited for before
// requests fail with "the connector stopped".
inline constexpr std::chrono::milliseconds k_exit_status_wait{1000};
// Each HTTP exchange: this long for the answer's head, and as long again for its body.
inline constexpr std::chrono::milliseconds k_http_time_limit{120'000};
// Once an HTTP exchange has its outcome (the answer event, a 202, a refusal), how long the rest
// of the body is still read so that the connection can be used again.
inline constexpr std::chrono::milliseconds k_http_drain_limit{500};

// ---- standard streams ----

// How a standard-stream server is started. The program is started from argv as given
// (for a connector, the login shell with "-l", "-c" and the quoted command line), in a
// process group of its own with all three streams piped.
struct StdioLaunch {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    // Set in the child's environment only; their values are masked in the stderr tail.
    std::vector<std::pair<std::string, std::string>> secret_env;
    // Other variables for the child (tests, the command-line client).
    std::vector<std::pair<std::string, std::string>> env;
    // The name in "could not start {command}".
    std::string display_command;
};

// The connector's start: quoted command line through the login shell, its folder, its
// stored secrets. Fails with "the connector's folder {dir} does not exist any more" or
// "{path} is a relative path - re-add the connector ...".
Result<StdioLaunch> stdio_launch_for(const Connector& connector);

// Each word in single quotes (a ' inside becomes '\''), joined with single spaces.
std::string quote_command_line(const std::string& command, const std::vector<std::string>& args);

// The stored secret "connector.{id}.{name}"; none when missing or when the store fails.
std::optional<std::string> read_connector_secret(std::string_view connector_id, std::string_view name);

// The program a connector really runs ("cmd /c X" runs X); the empty text for no command.
std::optional<std::string> connector_program(const Connector& connector);
// The program path when it is relative (has a separator, is not absolute, names no %VAR%).
std::optional<std::string> relative_program_path(const Connector& connector);
// %LOCALAPPDATA%\Roblox\mcp.bat when that file exists.
std::optional<std::string> roblox_mcp_launcher();
// Replaces a "mcp"/"mcp.bat" launcher reference by "cmd.exe /c <launcher>" when one is found.
void apply_roblox_launcher(Connector& connector);

// ---- streamable HTTP ----

// What a sign-in record offers the transport (filled by the sign-in layer).
struct SignInTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch
};

// The sign-in layer as seen by the transport. Empty functions mean: no sign-in records.
struct SignInSeam {
    std::function<std::optional<SignInTokens>(const std::string& connector_id)> load;
    // A fresh access token for the connector, or the refresh's error.
    std::function<Result<std::string>(const std::string& connector_id)> refresh;
};

// One streamable HTTP server, as the transport opens it.
struct HttpEndpoint {
    std::string url;
    std::optional<std::string> bearer;
    // Set for an OAuth connector: a 401 then refreshes the sign-in once through `refresh`.
    std::optional<std::string> oauth_connector_id;
    std::function<Result<std::string>(const std::string& connector_id)> refresh;
    std::chrono::milliseconds head_limit = k_http_time_limit;
    std::chrono::milliseconds body_limit = k_http_time_limit;
};

// The endpoint of a connector of kind "http": its token from the OAuth sign-in (refreshed
// first when it expires within two minutes) or from the secret its secretHeader names.
HttpEndpoint http_endpoint_for(const Connector& connector, const SignInSeam& sign_in);

// Whether a token or session id may be sent as a header value: visible ASCII and tabs only.
bool is_safe_header_value(std::string_view value);

}  // namespace brind::mcp
