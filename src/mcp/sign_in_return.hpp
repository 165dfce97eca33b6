#pragma once
// The browser-facing half of a connector's sign-in: the loopback return address the sign-in
// server sends the browser back to, the opening of the sign-in page in the desktop's browser,
// and the wait for the browser's return with its code. Every request that reaches the return
// address is answered with a small page; the wait ends after five minutes, on a cancel, or
// when a newer sign-in starts (sign_in_generation(), mcp/mcp_commands.hpp).

#include "platform/process.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::mcp {

// How long the browser has to come back, measured on runtime::clock().
inline constexpr std::chrono::seconds k_sign_in_wait{300};
// How long the wait sleeps (on runtime::clock()) when no connection is waiting, and how
// often it looks for a cancel while a connection is slow to send its request line.
inline constexpr std::chrono::milliseconds k_sign_in_poll{150};
// How long one connection may take to send its request line.
inline constexpr std::chrono::seconds k_return_read_limit{5};
// A request line longer than this is not read further.
inline constexpr std::size_t k_return_line_bytes = 16 * 1024;

inline constexpr std::string_view k_sign_in_cancelled = "sign-in cancelled";
inline constexpr std::string_view k_sign_in_timed_out =
    "the sign-in was not finished in the browser within 5 minutes - try again";
inline constexpr std::string_view k_sign_in_server_mismatch = "the sign-in server does not match this connector";

// A listener on 127.0.0.1 at a port the system chose, and its redirect URI
// "http://127.0.0.1:{port}/callback". Closed when the sign-in that opened it ends.
struct ReturnAddress {
    process::UniqueFd listener;
    std::uint16_t port = 0;
    std::string redirect_uri;
};

// Fails with "could not open the sign-in return address".
Result<ReturnAddress> open_return_address();

// Opens the authorization address in the desktop's browser with `xdg-open` (started from an
// argument vector, not waited for, reaped when it ends). Only https, or http on this computer,
// is opened: "this connector's sign-in page is not a web address, so it was not opened".
// "could not open the browser" when xdg-open cannot be started.
Result<void> open_sign_in_page(std::string_view address);

// Serves the return address until the browser comes back with `expected_state`, and gives the
// code. Requests for other paths and returns with another state are answered and the wait goes
// on. A return whose `iss` differs from `expected_issuer` (when given) is refused: its code may
// come from another sign-in server. Ends with k_sign_in_cancelled as soon as
// sign_in_generation() differs from `generation`.
Result<std::string> wait_for_oauth_callback(const ReturnAddress& address, std::string_view expected_state,
                                            std::uint64_t generation,
                                            std::optional<std::string_view> expected_issuer = std::nullopt);

// The answer page, with `text` escaped for HTML.
std::string sign_in_page_html(bool success, std::string_view text);

}  // namespace brind::mcp
