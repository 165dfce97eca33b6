#include "pane/serve/preview_connection.hpp"

#include "platform/text.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>

namespace brind::pane::detail {

namespace {

// Each wait for the peer's bytes lasts at most this long, within the request's deadline.
constexpr std::chrono::seconds k_receive_limit{10};
// Each wait for room to write lasts at most this long: a peer that stops reading is let go.
constexpr std::chrono::seconds k_send_limit{30};
// A head longer than this is refused (431) rather than buffered without end.
constexpr std::size_t k_head_limit = 64 * 1024;
// A body no larger than this is read and dropped, so the connection can go on; a larger one
// ends the connection after its answer.
constexpr std::uint64_t k_body_limit = 64 * 1024;
constexpr std::size_t k_copy_chunk = 64 * 1024;

constexpr std::string_view k_busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n503 server busy\n";

std::string_view trim_spaces(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The next line of `head`, taken off its front without its "\r\n".
std::string_view next_head_line(std::string_view& head) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    return line;
}

// The method, target and version of a request line "METHOD TARGET HTTP/1.x"; false for any
// other line.
bool take_request_line(std::string_view line, RequestHead& out) {
    std::string_view words[3];
    std::size_t count = 0;
    while (!line.empty()) {
        const auto end = std::min(line.find(' '), line.size());
        if (end > 0) {
            if (count == 3) return false;
            words[count++] = line.substr(0, end);
        }
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    if (count != 3 || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) return false;
    out.method = words[0];
    out.target = words[1];
    out.http10 = words[2] == "HTTP/1.0";
    return true;
}

// What the header fields say of the connection and of the body's length, line by line.
struct HeadFields {
    bool asked_close = false, asked_keep = false;
    std::optional<std::uint64_t> length;
};

// One header line into `out` and `fields`; false for a line that is refused.
bool take_head_field(std::string_view line, RequestHead& out, HeadFields& fields) {
    const auto colon = line.find(':');
    // A line that is no "name: value", a folded continuation or a name with white space
    // before its colon is refused: passed by, it could hide a body's length, and the
    // body would be read as the next request on the connection.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
        line[colon - 1] == ' ' || line[colon - 1] == '\t')
        return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_spaces(line.substr(colon + 1));
    if (text::equals_ci(name, "host")) {
        if (!out.host) out.host = value;
    } else if (text::equals_ci(name, "range")) {
        if (!out.range) out.range = value;
    } else if (text::equals_ci(name, "connection")) {
        for (std::string_view token : text::split(value, ",")) {
            token = trim_spaces(token);
            fields.asked_close |= text::equals_ci(token, "close");
            fields.asked_keep |= text::equals_ci(token, "keep-alive");
        }
    } else if (text::equals_ci(name, "transfer-encoding")) {
        out.body_unframed = true;
    } else if (text::equals_ci(name, "content-length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc{} || end != value.data() + value.size() || value.empty() ||
            (fields.length && *fields.length != n))
            out.body_unframed = true;
        fields.length = n;
    }
    return true;
}

// The head's lines, the blank line that ends it left out; nothing for a request line that is
// not "METHOD TARGET HTTP/1.x".
std::optional<RequestHead> parse_head(std::string_view head) {
    RequestHead out;
    if (!take_request_line(next_head_line(head), out)) return std::nullopt;
    HeadFields fields;
    while (!head.empty())
        if (!take_head_field(next_head_line(head), out, fields)) return std::nullopt;
    out.keep_alive = out.http10 ? fields.asked_keep && !fields.asked_close : !fields.asked_close;
    if (fields.length && !out.body_unframed) {
        if (*fields.length > k_body_limit)
            out.body_unframed = true;
        else
            out.body_length = *fields.length;
    }
    return out;
}

}  // namespace

Connection::Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
    // An answer's head and its file's bytes go out in separate calls; with Nagle's rule the
    // last small piece would wait for the peer's acknowledgement, which a kept-alive peer
    // delays.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
    // Whatever the peer sent already is read first, so the close does not reset the
    // connection before the answer is seen.
    ::shutdown(fd_, SHUT_WR);
    char discard[4096];
    for (int i = 0; i < 16 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
}

bool Connection::wait(short events, Clock::time_point deadline) const {
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int n = ::poll(p, 2, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        // Hang-ups and errors count as ready: the call that follows reports them.
        return n > 0 && p[1].revents == 0 && p[0].revents != 0;
    }
}

std::optional<RequestHead> Connection::next_request(Clock::time_point deadline) {
    in_.erase(0, consumed_);
    consumed_ = 0;
    refusal_ = 0;
    std::size_t scanned = 0;
    std::size_t end = std::string::npos;
    for (;;) {
        // Blank lines before a request line (a peer's stray line end after a body) are passed by.
        while (in_.starts_with("\r\n")) in_.erase(0, 2);
        scanned = std::min(scanned, in_.size());
        end = in_.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
        // Lines end in CR LF; what follows the head (a body, the next request) is not looked at.
        for (std::size_t i = scanned; i < std::min(end, in_.size()); ++i)
            if (in_[i] == '\n' && (i == 0 || in_[i - 1] != '\r')) {
                refusal_ = 400;
                return std::nullopt;
            }
        if (end != std::string::npos && end < k_head_limit) break;
        scanned = in_.size();
        if (end != std::string::npos || in_.size() > k_head_limit) {
            refusal_ = 431;
            return std::nullopt;
        }
        // A new connection's request has mostly arrived by the time a worker takes it; a kept-alive
        // one's next request mostly has not, so the wait comes first and saves a read that would
        // find nothing.
        if (!fresh_ && !wait(POLLIN, std::min(deadline, Clock::now() + k_receive_limit))) return std::nullopt;
        fresh_ = false;
        std::array<char, 16 * 1024> chunk;
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            in_.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return std::nullopt;
        }
    }
    std::optional<RequestHead> head = parse_head(std::string_view(in_).substr(0, end));
    if (!head) {
        refusal_ = 400;
        return std::nullopt;
    }
    consumed_ = end + 4;
    const std::uint64_t buffered = std::min<std::uint64_t>(head->body_length, in_.size() - consumed_);
    consumed_ += static_cast<std::size_t>(buffered);
    if (!drop_body(head->body_length - buffered, deadline)) return std::nullopt;
    return head;
}

bool Connection::drop_body(std::uint64_t length, Clock::time_point deadline) {
    // Read past in_, so the views of the head stay valid, and never beyond the body, so the
    // next request's bytes stay in the socket.
    std::array<char, 16 * 1024> chunk;
    while (length > 0) {
        const ssize_t n = ::recv(fd_, chunk.data(), std::min<std::uint64_t>(length, chunk.size()), 0);
        if (n > 0) {
            length -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait(POLLIN, std::min(deadline, Clock::now() + k_receive_limit))) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Connection::send_bytes(std::string_view bytes, int flags) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait(POLLOUT, Clock::now() + k_send_limit)) return false;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Connection::copy_file(int file, std::uint64_t offset, std::uint64_t left) {
    std::string buf(k_copy_chunk, '\0');
    while (left > 0) {
        const ssize_t n = ::pread(file, buf.data(), std::min<std::uint64_t>(left, buf.size()), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank under us ends the connection rather than sending filler.
        if (n <= 0) return false;
        if (!send_bytes(std::string_view(buf.data(), static_cast<std::size_t>(n)), 0)) return false;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

bool Connection::send_file(int file, std::uint64_t first, std::uint64_t length) {
    auto offset = static_cast<off_t>(first);
    std::uint64_t left = length;
    while (left > 0) {
        const ssize_t n = ::sendfile(fd_, file, &offset, std::min<std::uint64_t>(left, 1u << 30));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            return false;  // the file shrank under us
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait(POLLOUT, Clock::now() + k_send_limit)) return false;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // A file system that cannot hand its pages to a socket: copied through a buffer.
            return copy_file(file, static_cast<std::uint64_t>(offset), left);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Connection::send(const Reply& reply, const RequestHead* request, bool last) {
    const bool head_only = request && request->method == "HEAD";
    const std::string_view body = reply.page.empty() ? std::string_view(reply.text) : reply.page;
    const std::uint64_t length = reply.file ? reply.file_length : body.size();
    std::string out;
    out.reserve(256 + (reply.file || head_only ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(reply.status);
    out += ' ';
    out += reason(reply.status);
    out += "\r\n";
    if (reply.file) out += "Accept-Ranges: bytes\r\n";
    out += "Cache-Control: no-store\r\n";
    if (last)
        out += "Connection: close\r\n";
    else if (request && request->http10)
        out += "Connection: keep-alive\r\n";
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
    if (!reply.content_range.empty()) out += "Content-Range: " + reply.content_range + "\r\n";
    if (!reply.type.empty()) out += "Content-Type: " + reply.type + "\r\n";
    out += "\r\n";
    if (head_only || length == 0) return send_bytes(out, 0);
    if (!reply.file) {
        out += body;
        return send_bytes(out, 0);
    }
    // The head waits in the socket for the file's first bytes, so both leave in one segment.
    return send_bytes(out, MSG_MORE) && send_file(reply.file.get(), reply.file_first, reply.file_length);
}

void refuse_busy(int fd) {
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    (void)::send(fd, k_busy_answer.data(), k_busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace brind::pane::detail
