#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "knowledge/brain.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace {

struct ChildLine {
    bool from_stderr = false;
    std::string text;
};

// The readers' lines for the runner; shared, so a reader that outlives the runner (a
// grandchild keeps its pipe open) still has somewhere to put what it reads.
struct LineChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ChildLine> lines;
    int open_readers = 0;
    // Readers blocked in read(): one there has read all its pipe holds so far.
    int waiting_in_read = 0;
    bool runner_gone = false;
};

void forward_child_lines(process::UniqueFd fd, std::shared_ptr<LineChannel> channel, bool from_stderr) {
    std::string pending;
    char buf[8192];
    auto send = [&](std::string bytes) {
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
        std::lock_guard lock(channel->mutex);
        if (channel->runner_gone) return false;
        channel->lines.push_back({from_stderr, text::lossy_utf8(bytes)});
        channel->ready.notify_all();
        return true;
    };
    bool open = true;
    while (open) {
        {
            std::lock_guard lock(channel->mutex);
            ++channel->waiting_in_read;
        }
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        {
            std::lock_guard lock(channel->mutex);
            --channel->waiting_in_read;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            if (!send(pending.substr(start, nl - start + 1))) {
                open = false;
                break;
            }
        pending.erase(0, start);
    }
    if (open && !pending.empty()) send(pending);
    std::lock_guard lock(channel->mutex);
    --channel->open_readers;
    channel->ready.notify_all();
}

std::string join_part(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return text::trim(out).empty() ? std::string() : out;
}

// The lines read so far, each handed to the caller's callback as it is taken.
struct CollectedLines {
    const BrainLineCallback& on_line;
    std::vector<std::string> out_lines, err_lines;

    void take(ChildLine line) {
        if (on_line) on_line(line.text);
        (line.from_stderr ? err_lines : out_lines).push_back(std::move(line.text));
    }
    void drain(LineChannel& channel) {
        std::deque<ChildLine> batch;
        {
            std::lock_guard lock(channel.mutex);
            batch.swap(channel.lines);
        }
        for (auto& line : batch) take(std::move(line));
    }
};

void start_line_readers(process::Child& child, const std::shared_ptr<LineChannel>& channel) {
    for (bool from_stderr : {false, true}) {
        process::UniqueFd fd = from_stderr ? child.take_stderr() : child.take_stdout();
        if (!fd) continue;
        ++channel->open_readers;
        std::thread(forward_child_lines, std::move(fd), channel, from_stderr).detach();
    }
}

// Waits for the child while passing its lines on: its exit status, nothing when it ran past
// `limit` and was stopped, or the failure of waiting for it.
Result<std::optional<process::ExitStatus>> wait_passing_lines(process::Child& child, LineChannel& channel,
                                                              std::chrono::seconds limit,
                                                              CollectedLines& collected) {
    const runtime::Clock& clock = runtime::clock();
    const auto started = clock.mono();
    while (true) {
        collected.drain(channel);
        if (collected.on_line) collected.on_line(std::nullopt);
        auto polled = child.try_wait();
        if (!polled) {
            child.kill_group();
            (void)child.wait();
            std::lock_guard lock(channel.mutex);
            channel.runner_gone = true;
            return fail(polled.error());
        }
        if (*polled) return std::optional<process::ExitStatus>(**polled);
        if (clock.mono() - started > limit) {
            // The whole group: a tool's own children must not outlive its time limit.
            child.kill_group();
            (void)child.wait();
            return std::optional<process::ExitStatus>();
        }
        clock.sleep_for(std::chrono::milliseconds(100), nullptr);
    }
}

// What the readers still hold. A grandchild that keeps a pipe open cannot hold the caller:
// once every reader has waited in read() for 750 ms, the pipes are empty and the rest is
// left. A reader still reading, or not yet started on a busy machine, is waited for (up to
// 10 s, for a grandchild that keeps writing), so the tool's own output is never cut.
void take_remaining_lines(LineChannel& channel, CollectedLines& collected) {
    const auto gone_at = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    while (true) {
        std::unique_lock lock(channel.mutex);
        channel.ready.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return !channel.lines.empty() || channel.open_readers == 0; });
        std::deque<ChildLine> batch;
        batch.swap(channel.lines);
        const auto now = std::chrono::steady_clock::now();
        if (channel.waiting_in_read < channel.open_readers) idle_since.reset();
        else if (!idle_since) idle_since = now;
        const bool finished = channel.open_readers == 0 || now - gone_at >= std::chrono::seconds(10) ||
                              (idle_since && now - *idle_since >= std::chrono::milliseconds(750));
        if (finished) channel.runner_gone = true;
        lock.unlock();
        for (auto& line : batch) collected.take(std::move(line));
        if (finished) break;
    }
}

BrainToolOutput tool_output(const CollectedLines& collected, const process::ExitStatus& status) {
    BrainToolOutput result;
    std::string out = join_part(collected.out_lines), err = join_part(collected.err_lines);
    result.output = out.empty() ? err : err.empty() ? out : out + "\n" + err;
    result.code = status.code;
    result.success = status.success();
    return result;
}

}  // namespace

Result<BrainToolOutput> run_brain_tool_process(process::SpawnOptions command, std::chrono::seconds limit,
                                               const BrainLineCallback& on_line) {
    command.new_process_group = true;
    command.end_at_exit = true;
    if (command.out != process::SpawnOptions::Stdio::pipe) command.out = process::SpawnOptions::Stdio::pipe;
    if (command.err != process::SpawnOptions::Stdio::pipe) command.err = process::SpawnOptions::Stdio::pipe;
    auto spawned = process::spawn(std::move(command));
    if (!spawned) return fail(spawned.error().context("could not start the brain's tools"));
    std::unique_ptr<process::Child> child = std::move(*spawned);

    auto channel = std::make_shared<LineChannel>();
    start_line_readers(*child, channel);
    CollectedLines collected{on_line, {}, {}};
    auto status = wait_passing_lines(*child, *channel, limit, collected);
    if (!status) return fail(status.error());
    take_remaining_lines(*channel, collected);

    if (!*status) return fail("it took too long and was stopped");
    return tool_output(collected, **status);
}

std::string last_output_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        if (!text::trim(line).empty()) kept.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string out;
    const std::size_t from = kept.size() > count ? kept.size() - count : 0;
    for (std::size_t i = from; i < kept.size(); ++i) {
        if (i > from) out += " | ";
        out += kept[i];
    }
    return out;
}

}  // namespace brind::knowledge
