#pragma once
// Collecting what a child writes: one reader thread per output pipe, so a child never blocks on
// a full pipe; a capped buffer per stream that keeps the beginning and the end of long output;
// and each finished line passed on as it arrives. A reader owns everything it touches through
// shared_ptr, so a runner that gives up on it (a grandchild holding the pipe open) leaves
// nothing dangling, and the runner can end a reader that still waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// Past k_capture_limit_bytes a buffer keeps its first k_capture_head_bytes, the marker and its
// last k_capture_tail_bytes: 50,036 bytes at most.
inline constexpr std::size_t k_capture_limit_bytes = 50'000;
inline constexpr std::size_t k_capture_head_bytes = 8'000;
inline constexpr std::size_t k_capture_tail_bytes = 42'000;
inline constexpr std::string_view k_middle_marker = "\n[... middle of output omitted ...]\n";
// A reader takes up to a pipe's whole default capacity at once: a busy child costs one read
// (and one append to the buffer) per 64 KiB instead of one per page.
inline constexpr std::size_t k_read_chunk_bytes = 64 * 1024;
// A line longer than this is passed on in pieces of at most this many bytes (cut at character
// boundaries), so what a reader holds back stays bounded whatever the child writes; the pieces
// are the same whether or not the line's end came in the same read.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024;

// Appends `chunk` to `buffer` (the caller holds its lock) and applies the cap. The cut is by
// bytes and may split a character; whoever reads the buffer as text decodes it lossily.
void append_output_keep_ends(std::string& buffer, std::string_view chunk);

// One stream's captured bytes, shared by its reader and the runner: what
// append_output_keep_ends keeps, held so that an append past the cap moves only its own bytes
// (the last bytes sit in a ring, put in order by copy).
class OutputBuffer {
public:
    void append(std::string_view chunk);
    // The bytes as append_output_keep_ends would hold them.
    std::string copy() const;

    // The largest allocation the reader's unfinished-line text reached, for checking the bound.
    std::atomic<std::size_t> peak_line_bytes{0};

private:
    mutable std::mutex mutex_;
    std::string bytes_;  // guarded by mutex_: everything while under the cap, then head and marker
    std::string tail_;   // guarded by mutex_: once past the cap, the last k_capture_tail_bytes
    std::size_t tail_start_ = 0;  // where the oldest byte of tail_ is
};

// The completion channel: each reader sends one message when it has finished.
class ReaderDone {
public:
    void send();
    std::size_t received() const;
    // Waits until `count` messages have arrived or `timeout` passes; true when they have.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::size_t received_ = 0;  // guarded by mutex_
};

// Lets the runner end readers that still wait on a pipe. Once raised, a reader takes what is
// in its pipe at that moment, passes on its unfinished line and finishes.
class ReaderStop {
public:
    static Result<std::shared_ptr<ReaderStop>> create();
    ReaderStop(const ReaderStop&) = delete;
    ReaderStop& operator=(const ReaderStop&) = delete;

    void raise() const;
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    int wake_fd() const { return wake_.get(); }

private:
    explicit ReaderStop(process::UniqueFd wake) : wake_(std::move(wake)) {}
    process::UniqueFd wake_;  // an eventfd, readable once raised
    mutable std::atomic<bool> raised_{false};
};

// What a reader thread is handed and owns.
struct ReaderJob {
    process::UniqueFd pipe;                      // closed by the reader when it finishes
    std::shared_ptr<OutputBuffer> buffer;        // required
    std::shared_ptr<const OutputSink> on_line;   // may be null
    std::shared_ptr<ReaderDone> done;            // may be null
    std::shared_ptr<const ReaderStop> stop;      // may be null: read to the end of the stream
};

// Reader-thread bodies, the stream name fixed to "stdout" and "stderr": read until the end of
// the stream (or a read error, or the stop), append each chunk to the buffer, hand every line
// (its trailing CR and LF removed) to on_line, at the end a non-blank unfinished line too, then
// close the pipe and send one message on `done`.
void read_command_stdout(ReaderJob job);
void read_command_stderr(ReaderJob job);

// Reads the stream to its end (a read error keeps what was read), closes it and returns the
// bytes as lossy UTF-8. An empty descriptor gives the empty text.
std::string read_pipe_to_string(process::UniqueFd stream);

// The two readers of one child, each on a named thread of its own.
class OutputCapture {
public:
    // Takes the child's output pipes (an unpiped stream is read as empty). Fails when a reader
    // thread cannot be started; the reader already started is then ended.
    static Result<OutputCapture> start(process::Child& child,
                                       std::shared_ptr<const OutputSink> on_line = nullptr);

    const std::shared_ptr<OutputBuffer>& out() const { return out_; }
    const std::shared_ptr<OutputBuffer>& err() const { return err_; }
    // Waits up to `timeout` for both readers to finish; true when they have.
    bool wait_finished(std::chrono::milliseconds timeout) const;
    // Waits up to `timeout` until at least `readers` of the two have finished.
    bool wait_finished(std::size_t readers, std::chrono::milliseconds timeout) const;
    // Ends readers still waiting: each keeps what is in its pipe now, passes on its unfinished
    // line and finishes (wait_finished tells when).
    void end() const;

private:
    OutputCapture() = default;
    std::shared_ptr<OutputBuffer> out_, err_;
    std::shared_ptr<ReaderDone> done_;
    std::shared_ptr<ReaderStop> stop_;
};

}  // namespace brind::tools
