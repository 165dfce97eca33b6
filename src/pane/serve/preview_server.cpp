#include "pane/serve/preview_server.hpp"

#include "pane/serve/preview_connection.hpp"
#include "platform/text.hpp"
#include "platform/url_percent.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brind::pane {

namespace fs = std::filesystem;
using detail::Clock;
using detail::Reply;
using detail::RequestHead;

namespace {

std::atomic<std::uint16_t> g_preview_port{0};

// Each connection holds one worker while it is open: until it closes, asks to, or lets its head
// deadline run out (counted from its accept or from its last answer, however slowly it drips
// its bytes). So the pool is wide enough that idle or slow peers cannot starve a page's own
// requests, and bounded so that a flood of connections cannot make threads without end;
// beyond it, connections wait in the queue, and beyond the queue's bound they are answered
// 503 at once.
constexpr std::size_t k_max_workers = 256;

constexpr std::string_view k_not_found = "not found in this folder";
constexpr std::string_view k_forbidden = "forbidden";
constexpr std::string_view k_bad_method = "method not allowed";
constexpr std::string_view k_bad_range = "that byte range does not exist";
constexpr std::string_view k_bad_request = "bad request";
constexpr std::string_view k_server_fault = "internal error";
constexpr std::string_view k_head_too_large = "request head too large";

Reply refusal(int status, std::string_view message) {
    Reply r;
    r.status = status;
    r.type = "text/plain; charset=utf-8";
    r.text = std::to_string(status) + " " + std::string(message) + "\n";
    return r;
}

// `opened` (the file `name` names, or nothing when it could not be opened) as the answer.
Reply serve_opened(process::UniqueFd opened, const fs::path& name, std::optional<std::string_view> range) {
    Reply r;
    r.file = std::move(opened);
    struct stat st {};
    // Gone or unreadable between the lookup and now: nothing of it can be served.
    if (!r.file || ::fstat(r.file.get(), &st) != 0) return refusal(404, k_not_found);
    r.type = preview_mime_type(name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        r.file.reset();
        return r;
    }
    ByteRange chosen{0, size - 1};
    if (range) {
        auto parsed = parse_byte_range(*range, size);
        if (!parsed) return refusal(416, k_bad_range);
        chosen = *parsed;
        r.status = 206;
        r.content_range = "bytes " + std::to_string(chosen.first) + "-" + std::to_string(chosen.last) + "/" +
                          std::to_string(size);
    }
    r.file_first = chosen.first;
    r.file_length = chosen.last - chosen.first + 1;
    return r;
}

Reply serve_file(const fs::path& file, std::optional<std::string_view> range) {
    return serve_opened(process::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), file, range);
}

// `path` under the folder `dir` by the kernel's own walk, which neither leaves the folder nor
// follows a link; -1 with errno set when it cannot.
int open_beneath(int dir, const char* path, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
    }
}

// The named parts of a request's path, split at either slash, without empty and "." parts;
// nothing when a part starts with a dot: "..", hidden files and the project's own dot-folder
// alike are never served.
std::optional<std::vector<std::string_view>> served_segments(std::string_view decoded) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        const std::size_t end = std::min(decoded.find_first_of("/\\", start), decoded.size());
        const std::string_view segment = decoded.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment.starts_with('.')) return std::nullopt;
        out.push_back(segment);
    }
    return out;
}

// The answer for `decoded` under `root` when no link lies on its way, which is the common
// case: a walk that follows no link and stays beneath the root ends where
// resolve_served_file's canonical forms would, so it answers the same without the many
// system calls that making those forms takes. Nothing when this walk cannot tell (a link on
// the way, a kernel without openat2, a root that is no folder): resolve_served_file decides.
std::optional<Reply> serve_without_links(const fs::path& root, std::string_view decoded,
                                         std::optional<std::string_view> range) {
    if (decoded.find('\0') != std::string_view::npos) return refusal(404, k_not_found);
    const auto segments = served_segments(decoded);
    if (!segments) return refusal(404, k_not_found);
    std::string relative;
    std::string_view name;
    for (const std::string_view segment : *segments) {
        if (!relative.empty()) relative += '/';
        relative += segment;
        name = segment;
    }
    const process::UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return std::nullopt;
    const auto missing = [] { return errno == ENOENT || errno == ENOTDIR; };
    if (relative.empty()) relative = ".";
    process::UniqueFd found(open_beneath(base.get(), relative.c_str(), O_PATH));
    if (!found) return missing() ? std::optional(refusal(404, k_not_found)) : std::nullopt;
    struct stat st {};
    if (::fstat(found.get(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        found.reset(open_beneath(found.get(), "index.html", O_PATH));
        if (!found) return missing() ? std::optional(refusal(404, k_not_found)) : std::nullopt;
        if (::fstat(found.get(), &st) != 0) return std::nullopt;
        relative += "/index.html";
        name = "index.html";
    }
    if (!S_ISREG(st.st_mode)) return refusal(404, k_not_found);
    // Opened for reading only once it is known to be a plain file: opening a device or a
    // pipe could block or act.
    process::UniqueFd file(open_beneath(base.get(), relative.c_str(), O_RDONLY));
    if (!file) return std::nullopt;
    return serve_opened(std::move(file), fs::path(name), range);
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

    Reply answer(const RequestHead& req) const {
        if (req.method != "GET" && req.method != "HEAD") return refusal(405, k_bad_method);
        // HTTP/1.1 requires a Host; without one the host test could be skipped altogether.
        if (!req.host) return refusal(403, k_forbidden);
        const std::string host = preview_host_name(*req.host);
        std::optional<fs::path> root = battle_root(host);
        if (!root) {
            if (!is_loopback_host(host)) return refusal(403, k_forbidden);
            if (config.local_root) root = config.local_root();
        }
        const std::string path = decode_request_path(req.target);
        if (path == "/__scene-player" && !config.scene_player_page.empty()) {
            Reply page;
            page.type = "text/html; charset=utf-8";
            page.page = config.scene_player_page;
            return page;
        }
        if (root)
            if (std::optional<Reply> fast = serve_without_links(*root, path, req.range)) return std::move(*fast);
        std::optional<fs::path> file = root ? resolve_served_file(*root, path) : std::nullopt;
        if (!file) return refusal(404, k_not_found);
        return serve_file(*file, req.range);
    }

    // One connection's requests, answered in turn until it closes, asks to, or stays quiet
    // past its head deadline.
    void serve(int fd, Clock::time_point accepted, int stop_fd) const {
        detail::Connection connection(fd, stop_fd);
        for (Clock::time_point since = accepted;;) {
            std::optional<RequestHead> req = connection.next_request(since + config.head_deadline);
            if (!req) {
                if (connection.refusal() != 0)
                    (void)connection.send(refusal(connection.refusal(),
                                                  connection.refusal() == 431 ? k_head_too_large : k_bad_request),
                                          nullptr, true);
                return;
            }
            const bool last = !req->keep_alive || req->body_unframed;
            // A fault in a route ends its connection with a 500, not the program.
            Reply reply;
            bool answered = true;
            try {
                reply = answer(*req);
            } catch (...) {
                answered = false;
            }
            if (!answered) {
                (void)connection.send(refusal(500, k_server_fault), &*req, true);
                return;
            }
            if (!connection.send(reply, &*req, last) || last) return;
            since = Clock::now();
        }
    }
};

// One connection taken from the listener, or -1 when there was none to take.
int accept_one(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // Out of descriptors or memory: the connection stays in the backlog a moment rather
        // than the loop spinning on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

bool watch(int epoll, int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

// Workers start as connections arrive, up to the bound, and then stay for the next ones: no
// connection waits for a thread to start once the pool has grown to the page's needs. An idle
// worker takes its next connection from the listener itself, each waiting on it in its own
// epoll set with EPOLLEXCLUSIVE, so a new connection wakes one idle worker and no second
// thread between. The accepting thread's watch stays behind every worker's, so the kernel
// wakes it only while no worker waits: it then queues the connection, starts a worker for it
// or answers it 503.
class WorkerPool {
public:
    WorkerPool(std::shared_ptr<const ServerState> state, int listener, int stop_fd)
        : state_(std::move(state)), listener_(listener), stop_fd_(stop_fd),
          max_waiting_(state_->config.max_waiting), doorbell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WorkerPool() { shutdown(); }

    bool ready() const { return static_cast<bool>(doorbell_); }

    // Hands a connection the accepting thread took to a worker, or answers it 503 when every
    // worker is busy and the queue is full. True when a worker was started for it, whose watch
    // of the listener then stands before the accepting thread's.
    bool enqueue(int fd) {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return false;
        }
        if (workers_.size() >= k_max_workers && jobs_.size() >= idle_ + max_waiting_) {
            lock.unlock();
            detail::refuse_busy(fd);
            return false;
        }
        jobs_.push_back({fd, Clock::now()});
        if (idle_ > 0) ring();
        if (idle_ < jobs_.size() && workers_.size() < k_max_workers) {
            process::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
            if (!epoll || !watch(epoll.get(), stop_fd_, EPOLLIN) ||
                !watch(epoll.get(), listener_, EPOLLIN | EPOLLEXCLUSIVE) ||
                !watch(epoll.get(), doorbell_.get(), EPOLLIN | EPOLLEXCLUSIVE))
                return false;
            const int e = epoll.release();
            try {
                workers_.emplace_back([this, e] { work(process::UniqueFd(e)); });
                return true;
            } catch (const std::system_error&) {
                // No thread to spare: the job waits for a worker that is already running.
                ::close(e);
            }
        }
        return false;
    }

    void shutdown() {
        std::vector<std::thread> workers;
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
            left.swap(jobs_);
        }
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
        for (const Job& job : left) ::close(job.fd);
    }

private:
    struct Job {
        int fd;
        Clock::time_point accepted;
    };

    // The doorbell is readable while queued jobs wait for idle workers; each write wakes one.
    void ring() {
        const std::uint64_t one = 1;
        (void)::write(doorbell_.get(), &one, sizeof one);
        rung_ = true;
    }

    // Under the lock: the oldest queued job, if any, and the doorbell rung again for the next
    // or quietened when none is left.
    std::optional<Job> claim() {
        std::optional<Job> job;
        if (!jobs_.empty()) {
            job = jobs_.front();
            jobs_.pop_front();
        }
        if (!jobs_.empty()) {
            if (idle_ > 0) ring();
        } else if (rung_) {
            std::uint64_t count = 0;
            (void)::read(doorbell_.get(), &count, sizeof count);
            rung_ = false;
        }
        return job;
    }

    void work(process::UniqueFd epoll) {
        for (;;) {
            std::optional<Job> job;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                job = claim();
                if (!job) ++idle_;
            }
            while (!job) {
                epoll_event events[3];
                const int n = ::epoll_wait(epoll.get(), events, 3, -1);
                bool rang = false, listener_ready = false, stop = n < 0 && errno != EINTR;
                for (int i = 0; i < n; ++i) {
                    stop |= events[i].data.fd == stop_fd_;
                    rang |= events[i].data.fd == doorbell_.get();
                    listener_ready |= events[i].data.fd == listener_;
                }
                std::unique_lock lock(mutex_);
                if (stop || stopping_) {
                    --idle_;
                    return;
                }
                if (rang) job = claim();
                if (!job && listener_ready) {
                    lock.unlock();
                    if (const int fd = accept_one(listener_); fd >= 0) job = Job{fd, Clock::now()};
                    lock.lock();
                }
                if (job) --idle_;
            }
            state_->serve(job->fd, job->accepted, stop_fd_);
        }
    }

    const std::shared_ptr<const ServerState> state_;
    const int listener_;
    const int stop_fd_;
    const std::size_t max_waiting_;
    const process::UniqueFd doorbell_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool rung_ = false;
    bool stopping_ = false;
};

}  // namespace

std::uint16_t preview_server_port() { return g_preview_port.load(); }

struct PreviewServer::Impl {
    process::UniqueFd listener;
    // Readable once the server stops: it wakes the accepting thread and every worker's wait.
    process::UniqueFd stop;
    // The accepting thread's own epoll set.
    process::UniqueFd epoll;
    std::unique_ptr<WorkerPool> pool;
    std::thread accept_thread;
    std::uint16_t port = 0;

    void accept_loop() {
        const int listen_fd = listener.get();
        // Watched again after each worker it starts, so that its watch stays the last.
        const auto watch_listener = [&] {
            (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listen_fd, nullptr);
            return watch(epoll.get(), listen_fd, EPOLLIN | EPOLLEXCLUSIVE);
        };
        if (!watch(epoll.get(), stop.get(), EPOLLIN) || !watch_listener()) return;
        for (;;) {
            epoll_event events[2];
            const int n = ::epoll_wait(epoll.get(), events, 2, -1);
            if (n < 0 && errno != EINTR) return;
            bool listener_ready = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == stop.get()) return;
                listener_ready = true;
            }
            if (!listener_ready) continue;
            if (const int fd = accept_one(listen_fd); fd >= 0 && pool->enqueue(fd)) watch_listener();
        }
    }
};

PreviewServer::PreviewServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PreviewServer::~PreviewServer() {
    const std::uint64_t one = 1;
    (void)::write(impl_->stop.get(), &one, sizeof one);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    impl_->pool->shutdown();
}

std::uint16_t PreviewServer::port() const { return impl_->port; }

Result<std::unique_ptr<PreviewServer>> PreviewServer::start(PreviewServerConfig config) {
    // sendfile takes no MSG_NOSIGNAL: a peer that leaves mid-file must cost an EPIPE, not the
    // process.
    process::ignore_sigpipe();
    auto impl = std::make_unique<Impl>();
    impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!impl->stop || !impl->epoll) return fail("cannot start the preview server");
    // No address reuse: the port is the system's pick, and no other socket may share it.
    // Non-blocking: the accepting thread and idle workers all take from it, and one may find
    // another has taken the connection it was woken for.
    impl->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    // Loopback alone: never a wildcard address, never "::".
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A wide backlog: a page that opens its assets' connections at once would otherwise see
    // the rest dropped and retried a second later.
    if (!impl->listener || ::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("cannot bind 127.0.0.1");
    impl->port = ntohs(addr.sin_port);
    auto state = std::make_shared<const ServerState>(ServerState{std::move(config)});
    impl->pool = std::make_unique<WorkerPool>(std::move(state), impl->listener.get(), impl->stop.get());
    if (!impl->pool->ready()) return fail("cannot start the preview server");
    Impl* raw = impl.get();
    impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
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
    const auto segments = served_segments(decoded);
    if (!segments) return std::nullopt;
    fs::path joined = base;
    for (const std::string_view segment : *segments) joined /= std::string(segment);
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
