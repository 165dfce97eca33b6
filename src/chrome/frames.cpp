#include "chrome/frames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace brind::chrome {

namespace {

// How much the body buffer may grow ahead of the bytes that arrived.
constexpr std::size_t k_frame_read_step = 64 * 1024;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads up to `n` bytes into `out`; 0 at the end of the stream, -1 with errno on failure
// (ETIMEDOUT when the deadline passed first).
ssize_t read_some(int fd, char* out, std::size_t n, Deadline deadline) {
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (ready < 0 && errno != EINTR) return -1;
            if (ready <= 0) continue;
        }
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Fills `out[0, n)`; false with `error` set when the stream ends or fails first.
bool read_exact(int fd, char* out, std::size_t n, Deadline deadline, Error& error) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = read_some(fd, out + done, n - done, deadline);
        if (got == 0) {
            error = Error("early eof");
            return false;
        }
        if (got < 0) {
            error = Error(os_error_text(errno));
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

FrameRead read_frame(int fd, std::size_t max, Deadline deadline) {
    // Whatever of the prefix is there already comes in one read; none at all is a clean end.
    char prefix[4];
    const ssize_t first = read_some(fd, prefix, 4, deadline);
    if (first == 0) return FrameEnd{};
    if (first < 0) return Error(os_error_text(errno));
    Error error;
    const auto have = static_cast<std::size_t>(first);
    if (!read_exact(fd, prefix + have, 4 - have, deadline, error)) return error;
    std::uint32_t n = 0;
    std::memcpy(&n, prefix, 4);
    if (n > max)
        return Error("a " + std::to_string(n) + "-byte message is over the " + std::to_string(max) + "-byte limit");
    // The body grows by what arrives, through a chunk that is read into and appended.
    std::string body;
    std::unique_ptr<char[]> chunk;
    const std::size_t chunk_size = std::min<std::size_t>(n, k_frame_read_step);
    if (chunk_size > 0) chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (body.size() < n) {
        const std::size_t want = std::min(n - body.size(), chunk_size);
        const ssize_t got = read_some(fd, chunk.get(), want, deadline);
        if (got == 0) return Error("early eof");
        if (got < 0) return Error(os_error_text(errno));
        body.append(chunk.get(), static_cast<std::size_t>(got));
    }
    return body;
}

std::string encode_frame(std::string_view body) {
    std::string out(body.size() + 4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    std::memcpy(out.data(), &n, 4);
    if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

Result<void> write_frame_bytes(int fd, std::string_view bytes) {
    struct stat info {};
    const bool socket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EPIPE));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string link_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string over_limit_answer(std::string_view body) {
    nlohmann::json id = nullptr;
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (auto it = parsed.find("id"); it != parsed.end()) id = *it;
    }
    // Written in the order error, id, ok, which is also the keys' byte order.
    return link_json(nlohmann::json{{"error", k_over_limit_text}, {"id", std::move(id)}, {"ok", false}});
}

}  // namespace brind::chrome
