#include "chrome/unix_socket.hpp"

#include "chrome/frames.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace brind::chrome::detail {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() > k_max_socket_path_bytes || text.size() >= sizeof address.sun_path)
        return fail(os_error_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
    return cred.uid;
}

Result<process::UniqueFd> connect_socket(const std::filesystem::path& path) {
    auto address = TRY(socket_address(path));
    process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error_text(errno));
    return fd;
}

FrameWriter::FrameWriter(int fd) : fd_(fd) {
    auto [sender, receiver] = runtime::make_channel<std::string>();
    sender_ = std::move(sender);
    thread_ = std::thread([fd, ended = ended_, receiver = std::move(receiver)]() mutable {
        while (auto frame = receiver.recv()) {
            // The empty frame only wakes the writer to end: an encoded frame has 4 bytes at least.
            if (ended->load() || frame->empty()) break;
            if (!write_frame_bytes(fd, *frame)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    });
}

void FrameWriter::abandon() {
    if (!thread_.joinable()) return;
    ended_->store(true);
    sender_.send(std::string());
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
}

std::string hello_frame_body(const std::string& token, const std::string& origin) {
    return link_json({{"hello", token}, {"origin", origin}});
}

}  // namespace brind::chrome::detail
