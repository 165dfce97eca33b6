#include "platform/process_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::process {

namespace {

// One read, retried when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, into, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// The bytes as text, moved when they are valid UTF-8 already.
std::string as_text(std::string bytes) {
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

}  // namespace

LineReader::LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[k_line_buffer_bytes]) {}

void LineReader::close() {
    fd_.reset();
    buffer_.reset();
    pending_ = std::string();
    pos_ = fill_ = 0;
}

LineRead LineReader::read_line_capped(std::size_t cap) {
    if (!buffer_) return {LineRead::Kind::end, {}, 0};
    // A line that spans refills gathers in pending_, whose room is kept from line to line:
    // growing a fresh string for every long line costs far more than the copy out of it.
    pending_.clear();
    for (;;) {
        if (pos_ == fill_) {
            ssize_t n = read_some(fd_.get(), buffer_.get(), k_line_buffer_bytes);
            if (n < 0) {
                const int e = errno;
                pos_ = fill_ = 0;
                pending_.clear();
                return {LineRead::Kind::error, {}, e};
            }
            if (n == 0) {
                if (pending_.empty()) return {LineRead::Kind::end, {}, 0};
                return {LineRead::Kind::line, as_text(std::string(pending_)), 0};
            }
            pos_ = 0;
            fill_ = static_cast<std::size_t>(n);
        }
        const char* start = buffer_.get() + pos_;
        const std::size_t avail = fill_ - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        // Through the line feed when there is one, else all that is buffered.
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        pos_ += take;
        if (nl && pending_.empty() && take <= cap) {
            // The whole line lies in the buffer: one copy, straight into the text.
            return {LineRead::Kind::line, text::lossy_utf8(without_line_end(std::string_view(start, take))), 0};
        }
        if (pending_.size() < cap) pending_.append(start, std::min(take, cap - pending_.size()));
        if (nl) return {LineRead::Kind::line, as_text(std::string(without_line_end(pending_))), 0};
    }
}

std::string read_to_end_capped(UniqueFd fd, std::size_t cap) {
    std::string held;
    char chunk[4096];
    for (;;) {
        ssize_t n = read_some(fd.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        if (held.size() < cap) held.append(chunk, std::min(static_cast<std::size_t>(n), cap - held.size()));
    }
    fd.reset();
    return text::lossy_utf8(held);
}

void StdinSlot::close() {
    std::lock_guard lock(mutex_);
    fd_.reset();
}

bool StdinSlot::present() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(fd_);
}

void StdinSlot::write_line(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    std::string_view left = line;
    while (!left.empty()) {
        ssize_t n = ::write(fd_.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the child is gone or stopped reading: nothing to report
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

void send_json_line(StdinSlot& slot, const nlohmann::json& value) { slot.write_line(json::to_compact(value)); }
void send_json_line(StdinSlot& slot, const nlohmann::ordered_json& value) { slot.write_line(json::to_compact(value)); }

void read_pipe_to_channel(UniqueFd fd, runtime::Sender<std::string> sender) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t n = read_some(fd.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(bytes)) bytes.clear();
    sender.send(std::move(bytes));
    fd.reset();
    sender.reset();
}

void collect_command_output(runtime::Sender<std::string> sender, UniqueFd out, UniqueFd err) {
    std::string out_text, err_text;
    // The error stream on a thread of its own, the output stream here: both are drained at
    // once, so a child that fills one never stalls on it while the other is read.
    std::thread err_reader([&err_text, fd = std::move(err)]() mutable {
        err_text = read_to_end_capped(std::move(fd), k_collect_stream_cap);
    });
    out_text = read_to_end_capped(std::move(out), k_collect_stream_cap);
    err_reader.join();
    sender.send(out_text + "\n" + err_text);
    sender.reset();
}

}  // namespace brind::process
