// line_tap LOG PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with its arguments and passes its standard streams through unchanged: what
// comes on line_tap's standard input goes to the program's, the program's output and error go
// to line_tap's. Each line on the way, in either direction, is appended to LOG as one JSON
// object: {"dir": "in" | "out" | "err", "t": milliseconds since line_tap started (monotonic),
// "text": the line without its line feed} (or "hex" in place of "text" when the bytes are not
// UTF-8). A last line without a line feed is logged when its stream ends. Recordings of the
// real agent programs are made by putting line_tap in front of them and trimmed by hand into
// transcripts. line_tap exits with the program's status (128 + the signal that ended it).
//
// The program stays in line_tap's process group, so ending the group ends both.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

namespace proc = brind::process;

const auto g_start = std::chrono::steady_clock::now();
std::mutex g_log_mutex;
int g_log = -1;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void log_line(const char* dir, std::string_view line) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
    nlohmann::ordered_json record{{"dir", dir}, {"t", ms}};
    if (brind::text::is_valid_utf8(line)) {
        record["text"] = std::string(line);
    } else {
        static constexpr char k_digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : line) {
            hex += k_digits[c >> 4];
            hex += k_digits[c & 15];
        }
        record["hex"] = hex;
    }
    std::string text = record.dump();
    text += '\n';
    std::lock_guard lock(g_log_mutex);
    write_all(g_log, text);  // one write per record: O_APPEND keeps records whole
}

// Copies `from` to `to` as the bytes come, logging whole lines; closes `to` at the end when
// asked (the program's standard input, so that it sees the end of ours).
void pump(int from, int to, const char* dir, bool close_to) {
    std::string pending;
    char buffer[65536];
    bool passing = true;
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        // A line is logged before it is passed on, so that the log's order of the two directions
        // is the order in which each side could have seen them: an answer the other side
        // reacted to is always logged before the reaction.
        pending.append(got);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            log_line(dir, std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        // A reader that went away stops the passing on, not the logging.
        if (passing) passing = write_all(to, got);
    }
    if (!pending.empty()) log_line(dir, pending);
    if (close_to) ::close(to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: line_tap LOG PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    g_log = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log < 0) {
        std::perror(argv[1]);
        return 2;
    }
    proc::SpawnOptions options;
    options.argv.assign(argv + 2, argv + argc);
    options.in = options.out = options.err = proc::SpawnOptions::Stdio::pipe;
    options.new_process_group = false;
    auto child = proc::spawn(std::move(options));
    if (!child) {
        std::fprintf(stderr, "line_tap: %s\n", child.error().message().c_str());
        return 127;
    }
    proc::UniqueFd in = (*child)->take_stdin();
    proc::UniqueFd out = (*child)->take_stdout();
    proc::UniqueFd err = (*child)->take_stderr();
    // The input side may stay blocked on our standard input after the program is gone, so it
    // is not waited for.
    std::thread(pump, STDIN_FILENO, in.release(), "in", true).detach();
    std::thread to_out(pump, out.get(), STDOUT_FILENO, "out", false);
    std::thread to_err(pump, err.get(), STDERR_FILENO, "err", false);
    to_out.join();
    to_err.join();
    auto status = (*child)->wait();
    if (!status) return 1;
    if (status->code) return *status->code;
    return 128 + status->signal.value_or(0);
}
