#include "tools/programs/output_batch.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brind::tools {

struct OutputBatcher::State {
    using Clock = std::chrono::steady_clock;

    struct Stream {
        std::string name;
        std::string held;  // lines joined by line feeds
        bool holding = false;
        std::optional<Clock::time_point> last_sent;  // none before the first batch
    };

    std::shared_ptr<const OutputSink> sink;
    std::chrono::milliseconds interval;
    std::mutex mutex;
    std::array<Stream, 2> streams;
    std::size_t passed_bytes = 0;
    bool closed = false;

    bool due(const Stream& s, Clock::time_point now) const { return !s.last_sent || now - *s.last_sent >= interval; }

    // Sent under the lock, so batches reach the sink in the order they were made.
    void send(Stream& s, Clock::time_point now) {
        if (!s.holding) return;
        (*sink)(s.name, s.held);
        s.held.clear();
        s.holding = false;
        s.last_sent = now;
    }

    // The readers name only "stdout" and "stderr".
    Stream& stream_named(std::string_view name) { return streams[name == "stderr" ? 1 : 0]; }

    void take(std::string_view name, std::string_view line) {
        const std::lock_guard lock(mutex);
        if (passed_bytes >= k_output_batch_bytes) return;
        passed_bytes += line.size() + 1;
        Stream& s = stream_named(name);
        if (s.holding) s.held += '\n';
        s.held += line;
        s.holding = true;
        const auto now = Clock::now();
        if (closed || due(s, now)) send(s, now);
    }

    void flush(bool all) {
        const std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (Stream& s : streams)
            if (all || due(s, now)) send(s, now);
        if (all) closed = true;
    }
};

OutputBatcher::OutputBatcher(std::shared_ptr<const OutputSink> sink, std::chrono::milliseconds interval) {
    if (!sink) return;
    state_ = std::make_shared<State>();
    state_->sink = std::move(sink);
    state_->interval = interval;
    state_->streams[0].name = "stdout";
    state_->streams[1].name = "stderr";
    line_sink_ = std::make_shared<const OutputSink>(
        [state = state_](std::string_view stream, std::string_view line) { state->take(stream, line); });
}

OutputBatcher::~OutputBatcher() { flush(); }

void OutputBatcher::flush_if_due() {
    if (state_) state_->flush(false);
}

void OutputBatcher::flush() {
    if (state_) state_->flush(true);
}

}  // namespace brind::tools
