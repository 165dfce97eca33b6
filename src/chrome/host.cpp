#include "chrome/host.hpp"

#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/unix_socket.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "state/paths.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

namespace brind::chrome {

namespace {

// Where frames from standard input go: the queue of the current connection's writer.
struct AppQueueSlot {
    std::mutex mutex;
    std::optional<FrameSender> sender;
};

[[noreturn]] void end_host() {
    std::fflush(nullptr);
    ::_exit(0);
}

std::chrono::milliseconds reconnect_pause() {
#ifdef BRIND_CHROME_TEST_HOOKS
    if (const char* ms = std::getenv("BRIND_CHROME_RECONNECT_MS")) {
        char* end = nullptr;
        const long value = std::strtol(ms, &end, 10);
        if (end && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
#endif
    return k_host_reconnect_pause;
}

// A connection to the application that has answered our hello; none when the application is
// absent, is another user's, or refused us.
std::optional<process::UniqueFd> connect_to_app(const std::string& origin) {
    // Worked out again before every attempt: the environment decides, as for the application.
    const std::filesystem::path data = state::resolve_app_data_dir();
    auto token = files::read_file(data / k_token_file);
    if (!token) return std::nullopt;
    auto fd = detail::connect_socket(data / k_socket_file);
    if (!fd) return std::nullopt;
    if (detail::peer_uid(fd->get()) != ::geteuid()) return std::nullopt;
    if (!write_frame_bytes(fd->get(), encode_frame(detail::hello_frame_body(*token, origin)))) return std::nullopt;
    auto answer = read_frame(fd->get(), detail::k_max_hello_bytes, std::chrono::steady_clock::now() + k_hello_limit);
    const auto* body = std::get_if<std::string>(&answer);
    if (!body || nlohmann::json::parse(*body, nullptr, false) != nlohmann::json::parse(detail::k_hello_ok_body))
        return std::nullopt;
    return std::move(*fd);
}

// One connection's life: its writer on a thread, its reader here; when either ends, the
// other is abandoned.
void relay_connection(int fd, const FrameSender& extension, AppQueueSlot& slot) {
    detail::FrameWriter writer(fd);
    {
        std::lock_guard lock(slot.mutex);
        slot.sender = writer.sender();
    }
    for (;;) {
        auto frame = read_frame(fd, k_max_frame_bytes);
        auto* body = std::get_if<std::string>(&frame);
        if (!body) break;
        if (body->size() <= k_chrome_message_limit) extension.send(encode_frame(*body));
        else writer.sender().send(encode_frame(over_limit_answer(*body)));
    }
    {
        std::lock_guard lock(slot.mutex);
        slot.sender.reset();
    }
    writer.abandon();
}

[[noreturn]] void relay_app_messages(std::string origin, FrameSender extension, AppQueueSlot& slot) {
    const auto pause = reconnect_pause();
    for (;;) {
        if (auto fd = connect_to_app(origin)) {
            extension.send(encode_frame(k_connected_event));
            relay_connection(fd->get(), extension, slot);
            fd->reset();
            extension.send(encode_frame(k_disconnected_event));
        }
        runtime::clock().sleep_for(pause, nullptr);
    }
}

}  // namespace

void run_chrome_native_host(const std::vector<std::string>& args) {
    // The build's own ids and those the user registered in this data folder.
    const auto origin = allowed_origin_in(args, allowed_extension_ids(state::resolve_app_data_dir(), built_in_extension_ids()));
    if (!origin) end_host();

    static AppQueueSlot slot;  // shared with the detached relay until the process ends
    // Room in the browser's pipes for a whole answer up to the message limit: a screenshot
    // crosses in one write instead of one per 64 KiB the other side drains.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(k_chrome_message_limit));
    try {
        // Standard output carries frames only, all of them through this one writer.
        auto [extension, extension_frames] = runtime::make_channel<std::string>();
        std::thread([frames = std::move(extension_frames)]() mutable {
            while (auto frame = frames.recv()) {
                if (!write_frame_bytes(STDOUT_FILENO, *frame)) end_host();
            }
        }).detach();
        std::thread([origin = *origin, extension = std::move(extension)] {
            relay_app_messages(origin, extension, slot);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "chrome host: %s\n", e.what());
        end_host();
    }

    for (;;) {
        auto frame = read_frame(STDIN_FILENO, k_max_frame_bytes);
        auto* body = std::get_if<std::string>(&frame);
        if (!body) break;
        std::lock_guard lock(slot.mutex);
        if (slot.sender) slot.sender->send(encode_frame(*body));
    }
    end_host();
}

}  // namespace brind::chrome
