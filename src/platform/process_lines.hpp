#pragma once
// Reading a child's output pipes and writing JSON lines to its standard input.
//
// The readers drain a pipe to its end while keeping only a bounded part of it, so a talkative
// child never blocks on a full pipe and never grows our memory past the cap. Every text they
// return has invalid UTF-8 replaced by U+FFFD unless said otherwise.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/channel.hpp"
#include "platform/process.hpp"

namespace brind::process {

// The cap every reader of an agent program's standard output passes: one JSON line may be
// large (a whole file read by a tool), but never unbounded.
inline constexpr std::size_t k_json_line_cap = 8u << 20;
inline constexpr std::size_t k_line_buffer_bytes = 8192;

// One line, the end of the stream, or a read error (its errno).
struct LineRead {
    enum class Kind { line, end, error };
    Kind kind = Kind::end;
    std::string text;
    int error = 0;

    bool is_line() const { return kind == Kind::line; }
};

// A buffered reader of one pipe, owned by exactly one reading thread. It owns the descriptor.
class LineReader {
public:
    explicit LineReader(UniqueFd fd);
    LineReader(LineReader&&) noexcept = default;
    LineReader& operator=(LineReader&&) noexcept = default;

    // The next line with its trailing line feeds and carriage returns removed, at most `cap`
    // bytes of it (the line feed counts against the cap); the rest of an over-long line is
    // consumed and dropped, so the next call starts after its line feed. A last line without
    // a line feed is returned as it stands. A failed read loses the partly read line.
    LineRead read_line_capped(std::size_t cap);

    int fd() const { return fd_.get(); }
    // Closes the pipe and releases the buffers.
    void close();

private:
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0, fill_ = 0;
    std::string pending_;  // a line longer than what is buffered; at most the cap
};

// Reads `fd` to its end, keeping the first `cap` bytes; a read error ends the reading with
// what was held. The pipe is closed on return.
std::string read_to_end_capped(UniqueFd fd, std::size_t cap);

// A child's standard input shared by every thread that writes to it. Each write of a line
// holds the slot's mutex, so lines from concurrent writers never interleave.
class StdinSlot {
public:
    StdinSlot() = default;
    explicit StdinSlot(UniqueFd fd) : fd_(std::move(fd)) {}
    // Closes the stdin (later lines are dropped); waits for a line being written.
    void close();
    bool present();

private:
    friend void send_json_line(StdinSlot& slot, const nlohmann::json& value);
    friend void send_json_line(StdinSlot& slot, const nlohmann::ordered_json& value);
    void write_line(std::string line);
    std::mutex mutex_;
    UniqueFd fd_;
};

// Writes the value as one compact JSON line. Nothing happens when the slot is closed; a
// failed write (the child is gone) is dropped silently.
void send_json_line(StdinSlot& slot, const nlohmann::json& value);
void send_json_line(StdinSlot& slot, const nlohmann::ordered_json& value);

// Thread body: reads the whole pipe and sends its text (empty when it is not valid UTF-8; no
// cap), then closes the pipe and drops the sender.
void read_pipe_to_channel(UniqueFd fd, runtime::Sender<std::string> sender);

// The cap of each stream in collect_command_output.
inline constexpr std::size_t k_collect_stream_cap = 256u << 10;

// Thread body: drains both streams at once (each capped at 256 KiB) and sends
// "{stdout}\n{stderr}" once both have ended.
void collect_command_output(runtime::Sender<std::string> sender, UniqueFd out, UniqueFd err);

}  // namespace brind::process
