#include "pane/preview_server.hpp"

#include "platform/text.hpp"
#include "platform/url_percent.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brind::pane {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint16_t> g_preview_port{0};

constexpr time_t k_receive_limit_s = 10;
constexpr time_t k_send_limit_s = 30;
// Each connection holds one worker until it is answered or its head deadline (counted from
// its accept, however slowly it drips its bytes) runs out, so the pool is wide enough that
// idle or slow peers cannot starve a page's own requests, and bounded so that a flood of
// connections cannot make threads without end; beyond it, connections wait in the queue,
// and beyond the queue's bound they are answered 503 at once.
constexpr std::size_t k_max_workers = 256;

using Clock = std::chrono::steady_clock;
// Set on the worker for the connection it handles: when that connection was accepted, and
// whether it is one too many and gets only a 503.
thread_local Clock::time_point t_accepted;
thread_local bool t_refused = false;
constexpr std::size_t k_file_chunk = 64 * 1024;

constexpr std::string_view k_not_found = "not found in this folder";
constexpr std::string_view k_forbidden = "forbidden";
constexpr std::string_view k_bad_method = "method not allowed";
constexpr std::string_view k_bad_range = "that byte range does not exist";

// Workers start as connections arrive, up to the bound, and then stay for the next ones.
class WorkerPool final : public httplib::TaskQueue {
public:
    explicit WorkerPool(std::size_t max_waiting) : max_waiting_(max_waiting) {}
    ~WorkerPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (workers_.size() >= k_max_workers && jobs_.size() >= idle_ + max_waiting_) {
            // Handled here on the accepting thread: the 503 is sent without waiting.
            lock.unlock();
            t_refused = true;
            fn();
            t_refused = false;
            return;
        }
        jobs_.push_back([fn = std::move(fn), accepted = Clock::now()] {
            t_accepted = accepted;
            fn();
        });
        if (idle_ < jobs_.size() && workers_.size() < k_max_workers) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread to spare: the job waits for a worker that is already running.
            }
        }
        cond_.notify_one();
    }

    void shutdown() override {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
        }
        cond_.notify_all();
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const std::size_t max_waiting_;
};

// Waits for the socket to become ready, sleeping in poll: an idle peer costs its worker no
// time at all while it waits out its limit.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// What is left of a wait of `limit` that must also end by `deadline`.
std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::seconds limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(limit));
}

// One connection's bytes: every read waits within the receive limit and ends by the head
// deadline, every write within the send limit.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, Clock::time_point read_deadline) : fd_(fd), read_deadline_(read_deadline) {}
    bool is_readable() const override {
        return wait_for(fd_, POLLIN, until(read_deadline_, std::chrono::seconds(k_receive_limit_s)));
    }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, std::chrono::seconds(k_send_limit_s)); }
    ssize_t read(char* ptr, std::size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
    int socket() const override { return fd_; }

private:
    template <typename Get>
    void address_of(Get get, std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(addr.sin_port);
    }
    int fd_;
    Clock::time_point read_deadline_;
};

constexpr std::string_view k_busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n503 server busy\n";

// The library's own connection loop polls an idle socket every few milliseconds while it
// waits for the request; here the worker sleeps until the request's first bytes arrive or
// the receive limit ends the connection, then one request is read and answered.
class LoopbackServer final : public httplib::Server {
public:
    // The library listens with a backlog of five; a page that opens its assets' connections
    // at once would see the rest dropped and retried a second later.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

    std::chrono::milliseconds head_deadline = k_preview_head_deadline;

private:
    bool process_and_close_socket(int sock) override {
        if (t_refused) {
            // Whatever the peer sent already is read first, so the close does not reset the
            // connection before the answer is seen.
            char discard[4096];
            while (::recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
            (void)::send(sock, k_busy_answer.data(), k_busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::shutdown(sock, SHUT_WR);
            ::close(sock);
            return false;
        }
        bool answered = false;
        const Clock::time_point deadline = t_accepted + head_deadline;
        if (wait_for(sock, POLLIN, until(deadline, std::chrono::seconds(k_receive_limit_s)))) {
            ConnectionStream stream(sock, deadline);
            bool closed = false;
            answered = process_request(stream, true, closed, [](httplib::Request&) {});
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return answered;
    }
};

struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The body goes through a provider of known length, so the library neither compresses it
// nor cuts it into ranges of its own; it adds the Content-Length line from the length.
void set_bytes(httplib::Response& res, int status, const std::string& type, std::string body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    if (body.empty()) {
        res.set_content("", type);
        return;
    }
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), type, [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
    });
}

void send_refusal(httplib::Response& res, int status, std::string_view message) {
    set_bytes(res, status, "text/plain; charset=utf-8", std::to_string(status) + " " + std::string(message) + "\n");
}

void send_scene_player(httplib::Response& res, const std::string& page) {
    set_bytes(res, 200, "text/html; charset=utf-8", page);
}

void serve_file(httplib::Response& res, const fs::path& file, const std::optional<std::string>& range) {
    auto open = std::make_shared<OpenFile>();
    open->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (open->fd < 0 || ::fstat(open->fd, &st) != 0) {
        // Gone or unreadable between the lookup and now: nothing of it can be served.
        send_refusal(res, 404, k_not_found);
        return;
    }
    const std::string type = preview_mime_type(file);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        set_bytes(res, 200, type, "");
        return;
    }
    ByteRange chosen{0, size - 1};
    if (range) {
        auto parsed = parse_byte_range(*range, size);
        if (!parsed) {
            send_refusal(res, 416, k_bad_range);
            return;
        }
        chosen = *parsed;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(chosen.first) + "-" + std::to_string(chosen.last) + "/" +
                                            std::to_string(size));
    } else {
        res.status = 200;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    const std::uint64_t first = chosen.first;
    res.set_content_provider(
        static_cast<std::size_t>(chosen.last - chosen.first + 1), type,
        [open, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::array<char, k_file_chunk> buf;
            const ssize_t n = ::pread(open->fd, buf.data(), std::min(length, buf.size()),
                                      static_cast<off_t>(first + offset));
            // A file that shrank under us ends the connection rather than sending filler.
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(n));
        });
}

std::optional<std::uint64_t> range_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool inside_or_same(const fs::path& path, const fs::path& folder) {
    return path == folder || state::path_lies_inside(path, folder);
}

// Whether the resolved `path` lies in or is a hidden file or folder below `folder`: a link
// inside the project ("gitlink" to .git) leads there as surely as the dotted name itself.
bool hidden_below(const fs::path& path, const fs::path& folder) {
    for (const fs::path& part : path.lexically_relative(folder))
        if (part != "." && part.native().starts_with('.')) return true;
    return false;
}

struct ServerState {
    PreviewServerConfig config;

    std::optional<fs::path> battle_root(std::string_view host) const {
        if (!config.battle_side) return std::nullopt;
        auto side = config.battle_side(host);
        if (!side) return std::nullopt;
        return battle_served_folder(*side);
    }

    void answer(const httplib::Request& req, httplib::Response& res) const {
        // The library parsed any Range header into ranges of its own and would answer several
        // as one multipart body; the range is ours to decide, from the header's text.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (req.method != "GET" && req.method != "HEAD") return send_refusal(res, 405, k_bad_method);
        // HTTP/1.1 requires a Host; without one the host test could be skipped altogether.
        if (!req.has_header("Host")) return send_refusal(res, 403, k_forbidden);
        const std::string host = preview_host_name(req.get_header_value("Host"));
        std::optional<fs::path> root = battle_root(host);
        if (!root) {
            if (!is_loopback_host(host)) return send_refusal(res, 403, k_forbidden);
            if (config.local_root) root = config.local_root();
        }
        const std::string path = decode_request_path(req.target);
        if (path == "/__scene-player" && !config.scene_player_page.empty())
            return send_scene_player(res, config.scene_player_page);
        std::optional<fs::path> file = root ? resolve_served_file(*root, path) : std::nullopt;
        if (!file) return send_refusal(res, 404, k_not_found);
        std::optional<std::string> range;
        if (req.has_header("Range")) range = req.get_header_value("Range");
        serve_file(res, *file, range);
    }
};

}  // namespace

std::uint16_t preview_server_port() { return g_preview_port.load(); }

struct PreviewServer::Impl {
    std::shared_ptr<const ServerState> state;
    LoopbackServer server;
    std::thread accept_thread;
    std::atomic<bool> accept_ended{false};
    std::uint16_t port = 0;
};

PreviewServer::PreviewServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PreviewServer::~PreviewServer() {
    // The library's stop does nothing until its accept loop has marked itself running, so a
    // server ended at once would otherwise be joined forever.
    while (!impl_->server.is_running() && !impl_->accept_ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

std::uint16_t PreviewServer::port() const { return impl_->port; }

Result<std::unique_ptr<PreviewServer>> PreviewServer::start(PreviewServerConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->state = std::make_shared<const ServerState>(ServerState{std::move(config)});
    LoopbackServer& server = impl->server;
    server.new_task_queue = [waiting = impl->state->config.max_waiting] { return new WorkerPool(waiting); };
    server.head_deadline = impl->state->config.head_deadline;
    // One request per connection (the connection handler above reads one and closes).
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(k_receive_limit_s);
    server.set_write_timeout(k_send_limit_s);
    server.set_payload_max_length(64 * 1024);
    // No address reuse: the port is the system's pick, and no other socket may share it.
    server.set_socket_options([](int) {});
    auto state = impl->state;
    server.set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
        state->answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([state](const httplib::Request& req, httplib::Response& res) {
        // Our own refusals are complete already.
        if (res.has_header("Cache-Control")) return httplib::Server::HandlerResponse::Unhandled;
        // A Range the library could not parse stops it before our handler; the handler
        // answers the request as a whole, host and path first.
        if (res.status == 416) {
            state->answer(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }));
    // Loopback alone: never a wildcard address, never "::".
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("cannot bind 127.0.0.1");
    impl->port = static_cast<std::uint16_t>(port);
    server.widen_backlog();
    Impl* raw = impl.get();
    impl->accept_thread = std::thread([raw] {
        raw->server.listen_after_bind();
        raw->accept_ended.store(true);
    });
    return std::unique_ptr<PreviewServer>(new PreviewServer(std::move(impl)));
}

Result<std::uint16_t> start_preview_server(PreviewServerConfig config) {
    auto server = TRY(PreviewServer::start(std::move(config)));
    const std::uint16_t port = server->port();
    // Runs until the process ends; there is no stop. Held by a process-wide pointer, so the
    // server stays reachable (and is not reported as leaked) to the end.
    static std::atomic<PreviewServer*> process_server{nullptr};
    delete process_server.exchange(server.release());
    g_preview_port.store(port);
    return port;
}

std::optional<std::string> preview_server_url() {
    const std::uint16_t port = preview_server_port();
    if (port == 0) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port);
}

Result<std::optional<std::string>> preview_route(const state::AppState& state, std::string_view path) {
    std::error_code ec;
    const fs::path root = fs::canonical(state::current_root(state), ec);
    if (ec) return std::nullopt;
    const fs::path resolved = TRY(state::resolve_in_project(state, path));
    const fs::path file = fs::canonical(resolved, ec);
    if (ec || !state::path_lies_inside(file, root)) return std::nullopt;
    std::vector<std::string> segments;
    for (const fs::path& part : file.lexically_relative(root)) segments.push_back(text::lossy_utf8(part.string()));
    std::string route = text::join(segments, "/");
    std::replace(route.begin(), route.end(), '\\', '/');
    if (route.empty()) return std::nullopt;
    return route;
}

std::string preview_mime_type(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> k_types = {
        {{"html", "htm"}, "text/html; charset=utf-8"},
        {{"css"}, "text/css; charset=utf-8"},
        {{"js", "mjs"}, "text/javascript; charset=utf-8"},
        {{"json", "map", "webmanifest"}, "application/json"},
        {{"txt", "md"}, "text/plain; charset=utf-8"},
        {{"xml"}, "application/xml"},
        {{"svg"}, "image/svg+xml"},
        {{"png"}, "image/png"},
        {{"jpg", "jpeg"}, "image/jpeg"},
        {{"gif"}, "image/gif"},
        {{"webp"}, "image/webp"},
        {{"avif"}, "image/avif"},
        {{"ico"}, "image/x-icon"},
        {{"bmp"}, "image/bmp"},
        {{"woff"}, "font/woff"},
        {{"woff2"}, "font/woff2"},
        {{"ttf"}, "font/ttf"},
        {{"otf"}, "font/otf"},
        {{"mp4"}, "video/mp4"},
        {{"webm"}, "video/webm"},
        {{"mp3"}, "audio/mpeg"},
        {{"wav"}, "audio/wav"},
        {{"ogg", "oga"}, "audio/ogg"},
        {{"pdf"}, "application/pdf"},
        {{"wasm"}, "application/wasm"},
    };
    for (const auto& [exts, type] : k_types)
        if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return std::string(type);
    return "application/octet-stream";
}

std::string preview_host_name(std::string_view host_value) {
    const std::string host = text::ascii_lower(text::trim(host_value));
    if (auto bracket = host.find(']'); bracket != std::string::npos) return host.substr(0, bracket + 1);
    return host.substr(0, host.find(':'));
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

std::string decode_request_path(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    return text::lossy_utf8(url::detail::percent_decode(target));
}

std::optional<fs::path> resolve_served_file(const fs::path& root, std::string_view decoded) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // A decoded NUL would cut the name short inside the system's calls.
    if (decoded.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path joined = base;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        const std::size_t end = std::min(decoded.find_first_of("/\\", start), decoded.size());
        const std::string_view segment = decoded.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        // "..", hidden files and the project's own dot-folder alike.
        if (segment.starts_with('.')) return std::nullopt;
        joined /= std::string(segment);
    }
    const fs::path file = fs::canonical(joined, ec);
    if (ec || !inside_or_same(file, base) || hidden_below(file, base)) return std::nullopt;
    if (fs::is_regular_file(file, ec)) return file;
    if (!fs::is_directory(file, ec)) return std::nullopt;
    const fs::path index = fs::canonical(file / "index.html", ec);
    if (ec || !inside_or_same(index, base) || hidden_below(index, base) || !fs::is_regular_file(index, ec))
        return std::nullopt;
    return index;
}

std::optional<fs::path> battle_served_folder(const BattleSide& side) {
    std::error_code ec;
    const fs::path base = fs::canonical(side.side_folder, ec);
    if (ec) return std::nullopt;
    fs::path folder = base;
    if (!side.prefix.empty()) {
        if (side.prefix.starts_with('/')) return std::nullopt;
        for (std::string_view segment : text::split(side.prefix, "/")) {
            if (segment.empty() || segment == "..") return std::nullopt;
            folder /= std::string(segment);
        }
        folder = fs::canonical(folder, ec);
        if (ec || !inside_or_same(folder, base)) return std::nullopt;
    }
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
    value = text::trim(value);
    if (!value.starts_with("bytes=") || size == 0) return std::nullopt;
    value.remove_prefix(6);
    const std::string_view one = text::trim(value.substr(0, value.find(',')));
    const auto dash = one.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view left = text::trim(one.substr(0, dash));
    const std::string_view right = text::trim(one.substr(dash + 1));
    if (left.empty()) {
        auto count = range_number(right);
        if (!count || *count == 0) return std::nullopt;
        const std::uint64_t n = std::min(*count, size);
        return ByteRange{size - n, size - 1};
    }
    auto first = range_number(left);
    if (!first || *first > size - 1) return std::nullopt;
    if (right.empty()) return ByteRange{*first, size - 1};
    auto last = range_number(right);
    if (!last) return std::nullopt;
    const std::uint64_t cut = std::min(*last, size - 1);
    if (cut < *first) return std::nullopt;
    return ByteRange{*first, cut};
}

}  // namespace brind::pane
