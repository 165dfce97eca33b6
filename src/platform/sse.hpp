#pragma once
// An incremental parser for text/event-stream bodies. Feed it the body in whatever
// pieces the network delivers: a line may be split anywhere, even inside a UTF-8
// character or between the CR and LF of a line end.
//
// Memory is bounded: a line, or the data of one event, that grows past k_max_line_bytes
// fails the stream instead of being held whole, however long the server keeps sending.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brind::sse {

// The longest line (and the most data one event may gather) that a stream may send.
inline constexpr std::size_t k_max_line_bytes = 8 * 1024 * 1024;
// The error texts of a stream that went past it.
inline constexpr std::string_view k_line_too_long = "a line of the stream is longer than 8 MiB";
inline constexpr std::string_view k_event_too_long = "an event of the stream is longer than 8 MiB";

struct Event {
    std::string event;  // the event type, "message" unless the stream named one
    std::string data;   // the data lines joined with "\n"
    std::string id;     // the last event id seen so far in the stream (it carries over)
    std::optional<std::uint64_t> retry;  // a retry field given within this event's lines
};

class Parser {
public:
    // Parses `chunk` and calls `on_event` for every event completed by a blank line. Fails
    // once a line or an event grows past k_max_line_bytes; every later feed of the same
    // stream then fails the same way, until finish starts a new one.
    Result<void> feed(std::string_view chunk, const std::function<void(Event&&)>& on_event);

    // End of the stream. By the event-stream rules an event that was not closed by a
    // blank line is dropped, so this returns std::nullopt unless `keep_incomplete` asks
    // for that event (see flush_incomplete). The parser is then ready for a new stream;
    // the last event id and the reconnection time are kept for it.
    std::optional<Event> finish(bool keep_incomplete = false);

    // End of the stream for servers that stop without the closing blank line: the
    // pending event (with a last unterminated line counted as a line) when it has data.
    std::optional<Event> flush_incomplete() { return finish(true); }

    // The reconnection time in milliseconds from the last valid retry field, if any.
    std::optional<std::uint64_t> retry() const { return retry_; }
    const std::string& last_event_id() const { return last_id_; }

private:
    void scan(std::string_view bytes, const std::function<void(Event&&)>& on_event);
    void process_line(std::string_view line, const std::function<void(Event&&)>& on_event);
    std::optional<Event> take_event();
    Result<void> check_size() const;

    std::string line_;          // an unterminated line carried over from the last chunk
    bool after_cr_ = false;     // the last chunk ended with CR: a leading LF belongs to it
    bool bom_checked_ = false;  // the start of the stream was looked at for a BOM
    std::string data_;
    std::string event_type_;
    std::string last_id_;
    std::optional<std::uint64_t> retry_;
    std::optional<std::uint64_t> event_retry_;
    std::optional<std::string_view> overflow_;  // why the stream failed, once it has
};

// Splits a body into lines ended by "\n", for readers that handle each line as it comes
// rather than whole events. A line may arrive in any number of pieces; the bytes are kept
// as they came (a CR before the LF stays on the line).
//
// The lines of a piece are read where they stand: only a line still open at the end of a
// piece is copied, to be joined with the start of the next one. So the piece given to
// append must stay unchanged until next has returned nullopt (or the next append).
class LineSplitter {
public:
    // Adds the next piece of the body. Fails when the line still open at its end has grown
    // past k_max_line_bytes; nothing more should be read then.
    Result<void> append(std::string_view piece);
    // The next whole line, without its "\n"; valid until the next call of append or next,
    // and no longer than the piece it came from.
    std::optional<std::string_view> next() {
        // Inline for the usual case, a line that lies whole in the piece (the blank line after
        // an event most often); held text and the end of a piece go the long way.
        if (from_ < carry_.size() || rest_.empty()) return next_slowly();
        std::size_t end = 0;
        if (rest_.front() != '\n') {
            const void* found = std::memchr(rest_.data(), '\n', rest_.size());
            if (!found) return next_slowly();
            end = static_cast<std::size_t>(static_cast<const char*>(found) - rest_.data());
        }
        const std::string_view line(rest_.data(), end);
        rest_ = std::string_view(rest_.data() + end + 1, rest_.size() - end - 1);
        return line;
    }

private:
    std::optional<std::string_view> next_slowly();
    void keep_rest();

    std::string carry_;         // held text: an open line, or lines a caller left for later
    std::size_t from_ = 0;      // where the held text not yet taken begins
    std::string_view rest_;     // what is left of the piece, read in place
    std::size_t open_line_ = 0; // bytes after the last "\n" given so far
};

}  // namespace brind::sse
