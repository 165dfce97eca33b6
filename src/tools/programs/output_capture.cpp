#include "tools/programs/output_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::tools {

void append_output_keep_ends(std::string& buffer, std::string_view chunk) {
    buffer.append(chunk);
    if (buffer.size() <= k_capture_limit_bytes) return;
    // The marker lies inside the span replaced here, so there is only ever one, at the head's end.
    const std::size_t tail_start = buffer.size() - k_capture_tail_bytes;
    buffer.replace(k_capture_head_bytes, tail_start - k_capture_head_bytes, k_middle_marker);
}

void OutputBuffer::append(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    if (tail_.empty()) {
        if (bytes_.size() + chunk.size() <= k_capture_limit_bytes) {
            bytes_.append(chunk);
            return;
        }
        // Past the cap for the first time: the head and the marker stay in bytes_, the last
        // bytes go to the ring.
        std::string all = std::move(bytes_);
        all.append(chunk);
        bytes_.assign(all, 0, k_capture_head_bytes);
        bytes_.append(k_middle_marker);
        tail_.assign(all, all.size() - k_capture_tail_bytes, k_capture_tail_bytes);
        tail_start_ = 0;
        return;
    }
    if (chunk.size() >= tail_.size()) {
        tail_.assign(chunk.substr(chunk.size() - tail_.size()));
        tail_start_ = 0;
        return;
    }
    // Over the oldest bytes, in at most two runs.
    const std::size_t first = std::min(chunk.size(), tail_.size() - tail_start_);
    std::memcpy(tail_.data() + tail_start_, chunk.data(), first);
    std::memcpy(tail_.data(), chunk.data() + first, chunk.size() - first);
    tail_start_ = (tail_start_ + chunk.size()) % tail_.size();
}

std::string OutputBuffer::copy() const {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(bytes_.size() + tail_.size());
    out.append(bytes_);
    out.append(tail_, tail_start_);
    out.append(tail_, 0, tail_start_);
    return out;
}

void ReaderDone::send() {
    {
        std::lock_guard lock(mutex_);
        ++received_;
    }
    cv_.notify_all();
}

std::size_t ReaderDone::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool ReaderDone::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= count; });
}

Result<std::shared_ptr<ReaderStop>> ReaderStop::create() {
    process::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(os_error("eventfd", errno));
    return std::shared_ptr<ReaderStop>(new ReaderStop(std::move(wake)));
}

void ReaderStop::raise() const {
    raised_.store(true, std::memory_order_release);
    // Never read back, so the descriptor stays readable for every reader polling it.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

namespace {

#if defined(__SSE2__)
// One bit a byte of the 16 at `p`, set for a line feed or a non-ASCII byte: a line feed
// compares to all ones, and a non-ASCII byte has its top bit already.
unsigned line_feed_or_non_ascii_bits(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))));
}
#endif

// Where the first line feed or non-ASCII byte at or after `from` lies; `size` when none does.
// Inlined into the splitter's loop: it runs once a line, and a call costs a short line a tenth
// of its time.
[[gnu::always_inline]] inline std::size_t next_line_feed_or_non_ascii(const char* data, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
    // 64 bytes a step, as a short line mostly ends within the first.
    for (; from + 64 <= size; from += 64) {
        const char* p = data + from;
        const std::uint64_t bits = std::uint64_t{line_feed_or_non_ascii_bits(p)} |
                                   std::uint64_t{line_feed_or_non_ascii_bits(p + 16)} << 16 |
                                   std::uint64_t{line_feed_or_non_ascii_bits(p + 32)} << 32 |
                                   std::uint64_t{line_feed_or_non_ascii_bits(p + 48)} << 48;
        if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(bits));
    }
    for (; from + 16 <= size; from += 16) {
        const unsigned bits = line_feed_or_non_ascii_bits(data + from);
        if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctz(bits));
    }
#else
    for (std::uint64_t word; from + 8 <= size; from += 8) {
        std::memcpy(&word, data + from, 8);
        const std::uint64_t x = word ^ 0x0A0A0A0A0A0A0A0Aull;
        if ((word | ((x - 0x0101010101010101ull) & ~x)) & 0x8080808080808080ull) break;
    }
#endif
    for (; from < size; ++from) {
        const auto c = static_cast<unsigned char>(data[from]);
        if (c == '\n' || c >= 0x80) return from;
    }
    return size;
}

// Decodes chunks lossily into whole lines. A character split between two reads is kept back
// until its remaining bytes arrive, so it is not turned into replacement characters.
class LineSplitter {
public:
    LineSplitter(std::string_view label, std::shared_ptr<const OutputSink> on_line,
                 std::shared_ptr<OutputBuffer> stats)
        : label_(label), on_line_(std::move(on_line)), stats_(std::move(stats)) {
        if (!on_line_) return;  // without a callback no line is kept at all
        pending_.reserve(k_reserved_bytes);
        note_peak();
    }

    // Lines that lie whole in valid text go to the callback straight from the chunk, and only
    // the line the chunk ends in is copied; from an invalid or cut-off character on, the rest
    // of the chunk is decoded into the pending line and split there.
    void feed(std::string_view raw) {
        if (!on_line_) return;
        if (!carry_.empty() && !complete_carry(raw)) return;
        const char* const data = raw.data();
        const std::size_t size = raw.size();
        std::size_t line_start = 0;
        for (std::size_t i = 0; (i = next_line_feed_or_non_ascii(data, i, size)) < size;) {
            if (data[i] == '\n') {
                const std::string_view line(data + line_start, i - line_start);
                if (pending_.empty()) {
                    pass_line(line);
                } else {
                    pending_.append(line);
                    pass_line(pending_);
                    pending_.clear();
                }
                line_start = ++i;
                continue;
            }
            const text::DecodedChar unit = text::decode_char(raw, i);
            if (!unit.valid) {
                append_lossy(raw.substr(line_start));
                note_peak();
                pass_lines();
                return;
            }
            i += unit.len;
        }
        pending_.append(data + line_start, size - line_start);
        note_peak();
        keep_unfinished(0);
    }

    // The end of the stream: bytes that never completed a character, then the unfinished line
    // unless it is blank.
    void finish() {
        if (!on_line_) return;
        pending_ += text::lossy_utf8(carry_);
        carry_.clear();
        pass_lines();
        if (!text::trim(pending_).empty()) (*on_line_)(label_, pending_);
        pending_.clear();
    }

private:
    // The held-back text never exceeds one over-long line piece plus one decoded chunk (an
    // invalid byte grows to three), so reserving that once means it never reallocates.
    static constexpr std::size_t k_reserved_bytes = k_max_line_bytes + 3 * k_read_chunk_bytes + 8;
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

    // Passes on the pieces of at most k_max_line_bytes that `rest` starts with while it is
    // longer than that; returns what is left.
    std::string_view pass_long_pieces(std::string_view rest) const {
        while (rest.size() > k_max_line_bytes) {
            std::size_t cut = text::floor_char_boundary(rest, k_max_line_bytes);
            if (cut == 0) cut = k_max_line_bytes;
            (*on_line_)(label_, rest.substr(0, cut));
            rest.remove_prefix(cut);
        }
        return rest;
    }

    // A line whose end has arrived (without its line feed). A long one goes in the pieces it
    // would have gone in had its end not arrived yet, however the reads fell, then the rest
    // without its trailing CRs.
    void pass_line(std::string_view line) const {
        line = pass_long_pieces(line);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        (*on_line_)(label_, line);
    }

    // Every finished line in the pending text, then the long pieces of the unfinished one.
    void pass_lines() {
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
            pass_line(std::string_view(pending_).substr(start, nl - start));
        keep_unfinished(start);
    }

    // Keeps the unfinished line that starts at `start` in the pending text, less its long pieces.
    void keep_unfinished(std::size_t start) {
        const std::string_view rest = pass_long_pieces(std::string_view(pending_).substr(start));
        pending_.erase(0, static_cast<std::size_t>(rest.data() - pending_.data()));
    }

    // Ends the character held back from the last chunk with the first bytes of `raw` (taking
    // them off it); false when `raw` is too short to end it and was all kept back with it.
    bool complete_carry(std::string_view& raw) {
        const std::size_t held = carry_.size();
        // A character is at most four bytes, so three more always decide the held one.
        carry_.append(raw.substr(0, std::min<std::size_t>(raw.size(), 3)));
        if (text::incomplete_tail(carry_) == carry_.size()) {
            raw = {};
            return false;
        }
        std::size_t pos = 0;
        while (pos < held) {
            const text::DecodedChar unit = text::decode_char(carry_, pos);
            if (unit.valid) pending_.append(carry_, pos, unit.len);
            else pending_ += k_replacement;
            pos += unit.len;
        }
        raw.remove_prefix(pos - held);
        carry_.clear();
        return true;
    }

    // Appends `raw` to the pending line with every invalid part replaced by U+FFFD, checked in
    // place: runs of ASCII go eight bytes at a time and valid text is copied once. A character
    // cut off by the chunk's end is held back in carry_.
    void append_lossy(std::string_view raw) {
        const char* const data = raw.data();
        const std::size_t size = raw.size();
        std::size_t copied = 0;  // raw[copied, i) is valid and still to copy
        std::size_t i = 0;
        while (i < size) {
            for (std::uint64_t word; i + 8 <= size; i += 8) {
                std::memcpy(&word, data + i, 8);
                if (word & 0x8080808080808080ull) break;
            }
            while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
            if (i == size) break;
            const text::DecodedChar unit = text::decode_char(raw, i);
            if (unit.valid) {
                i += unit.len;
                continue;
            }
            pending_.append(data + copied, i - copied);
            if (unit.truncated) {
                carry_.assign(data + i, size - i);
                return;
            }
            pending_ += k_replacement;
            i += unit.len;
            copied = i;
        }
        pending_.append(data + copied, size - copied);
    }

    void note_peak() {
        const std::size_t now = pending_.capacity();
        std::size_t seen = stats_->peak_line_bytes.load(std::memory_order_relaxed);
        while (now > seen && !stats_->peak_line_bytes.compare_exchange_weak(seen, now)) {
        }
    }

    std::string_view label_;
    std::shared_ptr<const OutputSink> on_line_;
    std::shared_ptr<OutputBuffer> stats_;
    std::string carry_;    // raw bytes of a character not yet complete (at most three)
    std::string pending_;  // decoded text not yet passed on as a line
};

enum class Wait { readable, stopped, failed };

// Blocks until the pipe has data or has closed, or the stop is raised.
Wait wait_readable(int pipe, const ReaderStop* stop) {
    for (;;) {
        if (stop && stop->raised()) return Wait::stopped;
        pollfd fds[2] = {{pipe, POLLIN, 0}, {stop ? stop->wake_fd() : -1, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (fds[1].revents != 0) return Wait::stopped;
        if (fds[0].revents != 0) return Wait::readable;
    }
}

// A reader that sleeps whenever its pipe runs empty is woken for nearly every write of a child
// that prints in bulk, and the writer pays for each wake-up too (a cross-processor interrupt,
// dear under a hypervisor): a child printing 1 GB ran a third slower than into `cat`. After a
// read of at least k_bulk_read_bytes the reader therefore polls the empty pipe for up to
// k_bulk_poll before it sleeps, and mostly finds the next write there. A child printing a line
// at a time never costs that; one printing a page at long gaps costs k_bulk_poll a page.
constexpr std::size_t k_bulk_read_bytes = 4096;
constexpr std::chrono::microseconds k_bulk_poll{20};

// Polls the pipe without sleeping for up to `limit`: true once it has data or has closed, or
// the stop is raised (the caller looks at the stop next), false when the time ran out.
bool ready_within(int pipe, const ReaderStop* stop, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (stop && stop->raised()) return true;
        // A poll that does not wait takes no lock of the pipe's, so the writer is not held up.
        pollfd fd{pipe, POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// One read of at most a chunk: the bytes read, 0 at the end of the stream or on an error, or
// k_pipe_empty when a non-blocking pipe has nothing yet.
constexpr std::size_t k_pipe_empty = static_cast<std::size_t>(-1);
std::size_t read_chunk(int pipe, char* into, std::size_t most) {
    for (;;) {
        const ssize_t got = ::read(pipe, into, most);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return k_pipe_empty;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// Our end of the pipe, made non-blocking so a busy stream is read without a poll before every
// chunk; false when it stays blocking.
bool make_nonblocking(int pipe) {
    const int flags = ::fcntl(pipe, F_GETFL);
    return flags >= 0 && ::fcntl(pipe, F_SETFL, flags | O_NONBLOCK) == 0;
}

void read_command_stream(ReaderJob job, std::string_view label) {
    LineSplitter lines(label, job.on_line, job.buffer);
    const auto buffer = std::make_unique<char[]>(k_read_chunk_bytes);
    char* const chunk = buffer.get();
    const auto take = [&](std::size_t got) {
        const std::string_view bytes(chunk, got);
        job.buffer->append(bytes);
        lines.feed(bytes);
    };
    // What the child wrote before the stop is kept: only what is in the pipe now, so a
    // grandchild that keeps writing cannot hold the reader.
    const auto take_what_is_there = [&] {
        int available = 0;
        if (::ioctl(job.pipe.get(), FIONREAD, &available) != 0) available = 0;
        for (std::size_t left = static_cast<std::size_t>(std::max(available, 0)); left > 0;) {
            const std::size_t got = read_chunk(job.pipe.get(), chunk, std::min(left, k_read_chunk_bytes));
            if (got == 0 || got == k_pipe_empty) break;
            take(got);
            left -= got;
        }
    };
    const ReaderStop* stop = job.stop.get();
    const bool wait_before_read = job.pipe && !make_nonblocking(job.pipe.get());
    bool wait = wait_before_read;
    // The last read took at least a page: the child prints in bulk, so an empty pipe is
    // polled for a moment before the reader sleeps (see k_bulk_poll).
    bool bulk = false;
    while (job.pipe) {
        if (wait && bulk) wait = !ready_within(job.pipe.get(), stop, k_bulk_poll);
        if (wait) {
            const Wait w = wait_readable(job.pipe.get(), stop);
            if (w == Wait::stopped) take_what_is_there();
            if (w != Wait::readable) break;
        } else if (stop && stop->raised()) {
            take_what_is_there();
            break;
        }
        const std::size_t got = read_chunk(job.pipe.get(), chunk, k_read_chunk_bytes);
        if (got == 0) break;
        wait = wait_before_read || got == k_pipe_empty;
        if (got != k_pipe_empty) {
            bulk = got >= k_bulk_read_bytes;
            take(got);
        }
    }
    lines.finish();
    job.pipe.reset();
    if (job.done) job.done->send();
}

}  // namespace

void read_command_stdout(ReaderJob job) { read_command_stream(std::move(job), "stdout"); }
void read_command_stderr(ReaderJob job) { read_command_stream(std::move(job), "stderr"); }

std::string read_pipe_to_string(process::UniqueFd stream) {
    if (!stream) return {};
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(stream.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    stream.reset();
    return text::lossy_utf8(bytes);
}

Result<OutputCapture> OutputCapture::start(process::Child& child,
                                           std::shared_ptr<const OutputSink> on_line) {
    OutputCapture capture;
    capture.out_ = std::make_shared<OutputBuffer>();
    capture.err_ = std::make_shared<OutputBuffer>();
    capture.done_ = std::make_shared<ReaderDone>();
    capture.stop_ = TRY(ReaderStop::create());

    using Body = void (*)(ReaderJob);
    struct {
        const char* thread;
        process::UniqueFd pipe;
        std::shared_ptr<OutputBuffer> buffer;
        Body body;
    } readers[] = {
        {"read-stdout", child.take_stdout(), capture.out_, &read_command_stdout},
        {"read-stderr", child.take_stderr(), capture.err_, &read_command_stderr},
    };
    for (auto& r : readers) {
        // std::function needs a copyable callable; the job (and its pipe) moves in behind a
        // shared_ptr and is freed with the function if the thread cannot start.
        auto job = std::make_shared<ReaderJob>(ReaderJob{
            std::move(r.pipe), r.buffer, on_line, capture.done_,
            capture.stop_});
        if (!runtime::spawn_thread(r.thread, [job, body = r.body] { body(std::move(*job)); })) {
            capture.end();
            return fail(std::string("could not start the thread ") + r.thread);
        }
    }
    return capture;
}

bool OutputCapture::wait_finished(std::chrono::milliseconds timeout) const {
    return done_->wait_for(2, timeout);
}

bool OutputCapture::wait_finished(std::size_t readers, std::chrono::milliseconds timeout) const {
    return done_->wait_for(readers, timeout);
}

void OutputCapture::end() const { stop_->raise(); }

}  // namespace brind::tools
