#pragma once
// Frames on the link to the browser extension: a 4-byte length in native byte order followed
// by that many bytes of UTF-8 JSON, on the host's standard streams and on chrome.sock alike.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brind::chrome {

// The largest body any reader accepts.
inline constexpr std::size_t k_max_frame_bytes = 67'108'864;
// The largest body sent towards the extension.
inline constexpr std::size_t k_chrome_message_limit = 1'048'576;

// The socket's file name inside the data folder, and the per-start secret beside it.
inline constexpr std::string_view k_socket_file = "chrome.sock";
inline constexpr std::string_view k_token_file = "chrome.token";
// sun_path holds 108 bytes with the terminating zero.
inline constexpr std::size_t k_max_socket_path_bytes = 107;

// The two link events the host writes to the extension, byte for byte.
inline constexpr std::string_view k_connected_event = R"({"event":"app","connected":true})";
inline constexpr std::string_view k_disconnected_event = R"({"event":"app","connected":false})";
inline constexpr std::string_view k_over_limit_text = "the request is over Chrome's 1 MB limit";

// The stream ended cleanly before the first byte of a frame.
struct FrameEnd {};
// A body, or the end, or the error that ends the stream ("early eof", the over-limit text or
// the stream's own read error).
using FrameRead = std::variant<std::string, FrameEnd, Error>;

// Reads the next frame from the blocking descriptor `fd`. The body buffer grows as bytes
// arrive, so a peer that announces a large body and sends little of it costs little memory.
// With a `deadline`, a frame that has not arrived whole by then fails with the OS text of
// ETIMEDOUT.
FrameRead read_frame(int fd, std::size_t max,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The length prefix followed by the body.
std::string encode_frame(std::string_view body);

// Writes every byte of `bytes` (one encoded frame) to `fd`; sockets are written without
// SIGPIPE. The OS text of a failed write.
Result<void> write_frame_bytes(int fd, std::string_view bytes);

// JSON as the link writes it: compact, keys in ascending byte order at every level.
std::string link_json(const nlohmann::json& value);

// The over-limit answer for an oversized body from the application: "error", "id" (the
// body's "id" when it parses as an object that has one, else null) and "ok" false.
std::string over_limit_answer(std::string_view body);

}  // namespace brind::chrome
