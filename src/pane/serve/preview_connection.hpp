#pragma once
// One connection of the preview file server on the wire: HTTP/1.1 request heads read within
// their deadline, one after another on a persistent connection (pipelined ones included),
// and answers written whole with their framing, file bodies by sendfile. What is served and
// to whom is preview_server.cpp's to decide; this part knows only bytes and deadlines.

#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::pane::detail {

using Clock = std::chrono::steady_clock;

// A request head as it was sent; the views point into the connection's buffer and hold until
// the next request is read.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    // The first Host and Range lines, when there are any.
    std::optional<std::string_view> host;
    std::optional<std::string_view> range;
    bool http10 = false;
    // What the peer asked for: HTTP/1.1 stays open unless it says "close", HTTP/1.0 only when
    // it says "keep-alive".
    bool keep_alive = true;
    // The body's Content-Length, read and dropped before the next request.
    std::uint64_t body_length = 0;
    // A body whose end cannot be told here (chunked, a Content-Length that is no number, or one
    // too large to read): the request is answered and the connection ends.
    bool body_unframed = false;
};

// An answer: our own words, a page that outlives the answer, or a slice of an open file.
struct Reply {
    int status = 200;
    std::string type;
    std::string text;
    std::string_view page;
    process::UniqueFd file;
    std::uint64_t file_first = 0;
    std::uint64_t file_length = 0;
    std::string content_range;
};

class Connection {
public:
    // Takes `fd` (a non-blocking socket) over; every wait also ends once `stop_fd` is readable.
    Connection(int fd, int stop_fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next request's head, its body read and dropped, all by `deadline`. Nothing when the
    // peer closed, went quiet past the deadline or the server stops; then refusal() is the
    // status to answer with before closing (a malformed or oversized head), or 0 for none.
    std::optional<RequestHead> next_request(Clock::time_point deadline);
    int refusal() const { return refusal_; }

    // Writes `reply`, its body left out for a HEAD request; `last` adds "Connection: close".
    // False when the peer stopped reading or the file shrank under us.
    bool send(const Reply& reply, const RequestHead* request, bool last);

private:
    bool wait(short events, Clock::time_point deadline) const;
    bool send_bytes(std::string_view bytes, int flags);
    bool send_file(int file, std::uint64_t first, std::uint64_t length);
    bool copy_file(int file, std::uint64_t offset, std::uint64_t left);
    bool drop_body(std::uint64_t length, Clock::time_point deadline);

    int fd_;
    int stop_fd_;
    std::string in_;
    // Where the request being answered ends in in_: the bytes after it are the next one's.
    std::size_t consumed_ = 0;
    int refusal_ = 0;
    // No read has been tried yet.
    bool fresh_ = true;
};

// Answers a connection beyond the queue's bound with 503 and closes it, without waiting.
void refuse_busy(int fd);

}  // namespace brind::pane::detail
