#pragma once
// Path sockets for the link, shared by the listener and the host; not for other modules.

#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <string>

namespace brind::chrome::detail {

// The address of the socket at `path`; fails when the path is longer than sun_path holds.
Result<sockaddr_un> socket_address(const std::filesystem::path& path);

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

// Connects a new close-on-exec stream socket to `path`.
Result<process::UniqueFd> connect_socket(const std::filesystem::path& path);

// The one writer of a connection: frames sent on its queue are written whole, in order. A
// failed write shuts the socket down, which ends the connection's reader too.
class FrameWriter {
public:
    explicit FrameWriter(int fd);
    ~FrameWriter() { abandon(); }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    const runtime::Sender<std::string>& sender() const { return sender_; }
    // Drops the frames still queued, shuts the socket down and waits for the writer.
    void abandon();

private:
    int fd_;
    runtime::Sender<std::string> sender_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

// The hello the host sends first, and the answer that makes a connection the link.
std::string hello_frame_body(const std::string& token, const std::string& origin);
inline constexpr std::string_view k_hello_ok_body = R"({"hello":"ok"})";
// The hello and its answer are two short strings; a longer first frame is not one.
inline constexpr std::size_t k_max_hello_bytes = 4096;

}  // namespace brind::chrome::detail
