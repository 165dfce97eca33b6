// A standard-stream MCP connection: the child in its own process group, one JSON message
// per line on its standard streams, a reader thread that hands answers to the waiting
// requests and answers the server's own requests, and a thread that keeps the tail of its
// standard error.
//
// When the child's output ends, every waiting and later request fails at once with the
// exit status; nobody waits out the full request wait for a server that is gone.

#include "mcp/client_impl.hpp"

#include "platform/child_env.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace brind::mcp::detail {

using nlohmann::json;

namespace {

constexpr std::size_t k_stdout_buffer_bytes = 8192;
constexpr std::size_t k_stderr_piece_bytes = 2048;
constexpr std::string_view k_stopped = "the connector stopped";
constexpr std::string_view k_input_closed = "the server's input is closed";
constexpr std::string_view k_secret_mask = "********";
// A wait on the injectable clock re-reads it at least this often.
constexpr std::chrono::milliseconds k_wait_slice{250};
// How long a line that no request waits for (a reply to the server, a notification) may take
// to go into the server's input.
constexpr std::chrono::milliseconds k_unasked_write_limit{10'000};

// One request waiting for its answer.
struct Waiter {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<json> answer;
    std::optional<McpError> failure;

    void deliver(json message) {
        {
            std::lock_guard lock(mutex);
            if (answer || failure) return;
            answer = std::move(message);
        }
        ready.notify_all();
    }
    void fail_with(const McpError& error) {
        {
            std::lock_guard lock(mutex);
            if (answer || failure) return;
            failure = error;
        }
        ready.notify_all();
    }
};

}  // namespace

struct StdioConnection {
    std::unique_ptr<process::Child> child;
    pid_t group = -1;

    // Lock order: none of these is held while another is taken.
    std::mutex writer_mutex;
    process::UniqueFd stdin_fd;

    std::mutex pending_mutex;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> pending;
    std::optional<McpError> ended;  // set once the output has ended: every request fails with it

    // Held while a notification is handed over, so the sink never outlives its request.
    std::mutex sink_mutex;
    NotificationSink sink;  // the waiting request's, if it wants notifications

    std::mutex tail_mutex;
    std::condition_variable tail_closed;
    std::string tail;
    bool tail_done = false;            // the standard error reached its end
    std::vector<std::string> secrets;  // masked in the tail

    process::UniqueFd wake;  // eventfd: raised by close() so both readers and a blocked write stop at once
    std::atomic<bool> closing{false};

    enum class Written { whole, timed_out };

    // Writes one line unless `deadline` (on runtime::clock()) passes first: a server that
    // stops reading its input fills the pipe, and neither the request nor a stop may then
    // wait on it for ever. A line cut short leaves the stream unframed, so the server's input
    // is closed then; a line not begun leaves it usable.
    Result<Written> write_line(const json& message, std::chrono::steady_clock::time_point deadline) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        const auto& clock = runtime::clock();
        std::lock_guard lock(writer_mutex);
        if (!stdin_fd) return fail(std::string(k_input_closed));
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(stdin_fd.get(), rest.data(), rest.size());
            if (n >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error("write to the server", errno));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.mono());
            if (left.count() <= 0) {
                if (rest.size() != line.size()) stdin_fd.reset();
                return Written::timed_out;
            }
            pollfd fds[2] = {{stdin_fd.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
            const auto slice = std::clamp(left, std::chrono::milliseconds(1), k_wait_slice);
            if (::poll(fds, 2, static_cast<int>(slice.count())) < 0 && errno != EINTR)
                return fail(os_error("write to the server", errno));
            if (fds[1].revents) return fail(std::string(k_input_closed));  // stopping
        }
        return Written::whole;
    }

    // Fails every waiting request and every later one with `error`.
    void end_with(const McpError& error) {
        std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(pending_mutex);
            if (!ended) ended = error;
            waiting.swap(pending);
        }
        for (auto& [id, waiter] : waiting) waiter->fail_with(*ended);
    }

    std::string tail_text() {
        std::string copy;
        {
            std::lock_guard lock(tail_mutex);
            copy = tail;
        }
        std::vector<std::string_view> lines;
        for (auto line : text::split(copy, "\n")) {
            line = text::trim(line);
            if (!line.empty()) lines.push_back(line);
        }
        std::string out;
        for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
            if (!out.empty()) out += " | ";
            out += lines[i];
        }
        return out;
    }

    std::string exited_text(const process::ExitStatus& status) {
        // The last words of a dying server may still be in the pipe: give its reader a moment.
        {
            std::unique_lock lock(tail_mutex);
            tail_closed.wait_for(lock, k_exit_status_wait, [&] { return tail_done; });
        }
        return "the connector exited (" + status.to_string() + "): " + tail_text();
    }

    void append_tail(std::string_view piece) {
        std::lock_guard lock(tail_mutex);
        tail += text::lossy_utf8(piece);
        // Masked before trimming, so a secret split between two pieces is still whole here.
        for (const auto& secret : secrets) {
            for (std::size_t at = tail.find(secret); at != std::string::npos; at = tail.find(secret, at))
                tail.replace(at, secret.size(), k_secret_mask);
        }
        if (tail.size() > k_stderr_tail_bytes) {
            std::size_t cut = tail.size() - k_stderr_tail_bytes;
            while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
            tail.erase(0, cut);
        }
    }

    // Waits until `fd` is readable or close() raised the wake; false when woken to stop.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (fds[1].revents) return false;
            return true;
        }
    }
};

namespace {

void handle_line(StdioConnection& c, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not UTF-8 is one bad message, not the end of the server.
    if (!text::is_valid_utf8(line)) return;
    auto parsed = brind::json::parse_strict(line);
    if (!parsed || !parsed->is_object()) return;
    json& message = *parsed;
    if (is_answer(message)) {
        auto id = answer_id(message);
        if (!id) return;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(c.pending_mutex);
            auto it = c.pending.find(*id);
            if (it == c.pending.end()) return;
            waiter = std::move(it->second);
            c.pending.erase(it);
        }
        waiter->deliver(std::move(message));
        return;
    }
    if (!message.contains("method")) return;
    if (message.contains("id")) {
        // A failed reply changes nothing.
        (void)c.write_line(reply_to_server_request(message), runtime::clock().mono() + k_unasked_write_limit);
        return;
    }
    std::lock_guard lock(c.sink_mutex);
    if (c.sink) c.sink(message);
}

void read_mcp_stdio_messages(std::shared_ptr<StdioConnection> c, process::UniqueFd out) {
    std::string line;
    char buffer[k_stdout_buffer_bytes];
    std::optional<McpError> why;
    for (;;) {
        if (!c->wait_readable(out.get())) break;
        ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view piece(buffer, static_cast<std::size_t>(n));
        while (!piece.empty()) {
            auto nl = piece.find('\n');
            if (nl == std::string_view::npos) {
                line.append(piece);
                break;
            }
            line.append(piece.substr(0, nl));
            handle_line(*c, line);
            line.clear();
            piece.remove_prefix(nl + 1);
        }
        if (line.size() > k_max_message_bytes) {
            why = McpError(Error(std::string(k_message_too_large)));
            break;
        }
    }
    out.reset();
    if (why) {
        // Never buffered whole: the server is stopped instead.
        c->child->kill_group();
        c->end_with(*why);
        return;
    }
    if (c->closing) {
        c->end_with(Error(std::string(k_stopped)));
        return;
    }
    auto status = c->child->wait_until(std::chrono::steady_clock::now() + k_exit_status_wait, nullptr);
    if (status && *status) c->end_with(Error(c->exited_text(**status)));
    else c->end_with(Error(std::string(k_stopped)));
}

void keep_stderr_tail(std::shared_ptr<StdioConnection> c, process::UniqueFd err) {
    char buffer[k_stderr_piece_bytes];
    for (;;) {
        if (!c->wait_readable(err.get())) break;
        ssize_t n = ::read(err.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c->append_tail(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    {
        std::lock_guard lock(c->tail_mutex);
        c->tail_done = true;
    }
    c->tail_closed.notify_all();
}

}  // namespace

McpResult<StdioHandle> start_stdio(StdioLaunch launch) {
    process::ignore_sigpipe();
    auto c = std::make_shared<StdioConnection>();
    for (const auto& [name, value] : launch.secret_env)
        if (!value.empty()) c->secrets.push_back(value);

    process::SpawnOptions options;
    options.argv = std::move(launch.argv);
    options.cwd = std::move(launch.cwd);
    options.env_set = std::move(launch.env);
    for (auto& kv : launch.secret_env) options.env_set.push_back(std::move(kv));
    // The connector is someone else's program: it gets the keys it was given, not the user's others.
    process::withhold_inherited_env(options, tools::provider_key_variables());
    options.in = options.out = options.err = process::SpawnOptions::Stdio::pipe;
    options.new_process_group = true;
    options.end_at_exit = true;
    auto child = process::spawn(std::move(options));
    if (!child) return fail(Error("could not start " + launch.display_command, std::move(child).error()));
    c->child = std::move(*child);
    c->group = c->child->own_process_group() ? c->child->pid() : -1;

    process::UniqueFd out = c->child->take_stdout();
    if (!out) return fail("no stdout");
    c->stdin_fd = c->child->take_stdin();
    if (!c->stdin_fd) return fail("no stdin");
    // Writes wait in poll() against their deadline instead of blocking in write().
    if (const int flags = ::fcntl(c->stdin_fd.get(), F_GETFL);
        flags < 0 || ::fcntl(c->stdin_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(os_error("could not start " + launch.display_command, errno));
    process::UniqueFd err = c->child->take_stderr();
    if (!err) c->tail_done = true;
    c->wake = process::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!c->wake) return fail(os_error("could not start " + launch.display_command, errno));

    StdioHandle handle;
    handle.connection = c;
    handle.threads.emplace_back(read_mcp_stdio_messages, c, std::move(out));
    if (err) handle.threads.emplace_back(keep_stderr_tail, c, std::move(err));
    return handle;
}

McpResult<json> stdio_request(StdioHandle& handle, const json& message, std::uint64_t id, std::string_view method,
                              std::chrono::milliseconds wait, const NotificationSink& on_notification) {
    auto& c = *handle.connection;
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(c.pending_mutex);
        if (c.ended) return std::unexpected(*c.ended);
        c.pending.emplace(id, waiter);  // in before the line is written: a quick answer is never lost
    }
    {
        std::lock_guard lock(c.sink_mutex);
        c.sink = on_notification;
    }
    auto forget = [&] {
        {
            std::lock_guard lock(c.pending_mutex);
            c.pending.erase(id);
        }
        std::lock_guard lock(c.sink_mutex);
        c.sink = nullptr;
    };
    const auto& clock = runtime::clock();
    const auto deadline = clock.mono() + wait;
    auto written = c.write_line(message, deadline);
    if (!written) {
        forget();
        std::lock_guard lock(c.pending_mutex);
        if (c.ended) return std::unexpected(*c.ended);
        return fail(Error(std::string(k_stopped), std::move(written).error()));
    }
    // A request the server would not take in time ends like one it did not answer.
    if (*written == StdioConnection::Written::whole) {
        std::unique_lock lock(waiter->mutex);
        while (!waiter->answer && !waiter->failure) {
            auto left = deadline - clock.mono();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            waiter->ready.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, k_wait_slice));
        }
    }
    forget();
    std::lock_guard lock(waiter->mutex);
    if (waiter->answer) return answer_result(*waiter->answer);
    if (waiter->failure) return std::unexpected(*waiter->failure);

    // Not reaped here: closing the connection still ends what the connector left of its group.
    if (auto status = c.child->peek_exit()) return fail(c.exited_text(*status));
    return fail("the connector did not answer " + std::string(method) + " in time");
}

McpResult<void> stdio_notify(StdioHandle& handle, const json& message) {
    auto& c = *handle.connection;
    {
        std::lock_guard lock(c.pending_mutex);
        if (c.ended) return std::unexpected(*c.ended);
    }
    auto written = TRY(c.write_line(message, runtime::clock().mono() + k_unasked_write_limit));
    if (written == StdioConnection::Written::timed_out) return fail("the connector stopped reading its input");
    return {};
}

void stdio_close(StdioHandle& handle) {
    if (!handle.connection) return;
    auto& c = *handle.connection;
    c.closing = true;
    // The group dies and the wake is raised before the writer lock is taken: a request
    // blocked writing to a server that stopped reading holds that lock until then.
    process::kill_process_group(*c.child);
    std::uint64_t one = 1;
    (void)!::write(c.wake.get(), &one, sizeof one);
    {
        std::lock_guard lock(c.writer_mutex);
        c.stdin_fd.reset();
    }
    for (auto& t : handle.threads)
        if (t.joinable()) t.join();
    handle.threads.clear();
    c.end_with(Error(std::string(k_stopped)));
}

std::optional<pid_t> stdio_process_group(const StdioHandle& handle) {
    if (!handle.connection || handle.connection->group <= 0) return std::nullopt;
    return handle.connection->group;
}

}  // namespace brind::mcp::detail
