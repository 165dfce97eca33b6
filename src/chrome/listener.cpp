#include "chrome/listener.hpp"

#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/requests.hpp"
#include "chrome/unix_socket.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/temp_files.hpp"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

namespace brind::chrome {

namespace {

constexpr std::size_t k_token_hex_digits = 64;

class SocketListener final : public ChromeListener, public std::enable_shared_from_this<SocketListener> {
public:
    explicit SocketListener(ChromeListenerConfig config) : config_(std::move(config)) {}
    ~SocketListener() override { stop(); }

    Result<void> open();
    void start() { thread_ = std::thread([self = shared_from_this()] { self->accept_loop(); }); }
    void stop() override;

private:
    void accept_loop();
    void serve(process::UniqueFd fd);
    bool says_hello(int fd) const;
    void relay(int fd);
    bool track(int fd);
    void untrack(int fd);

    ChromeListenerConfig config_;
    process::UniqueFd listen_fd_;
    process::UniqueFd wake_read_, wake_write_;
    std::string token_;
    std::thread thread_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable idle_;
    std::set<int> connections_;
    std::size_t serving_ = 0;
    bool stopping_ = false;
};

// Step 3: a socket file left by an earlier run goes; anything else at the path stays, and the
// bind then fails and says why.
void remove_stale_socket(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

Result<void> SocketListener::open() {
    const std::filesystem::path path = config_.data_dir / k_socket_file;
    const auto address = TRY(detail::socket_address(path));
    std::error_code ec;
    std::filesystem::create_directories(config_.data_dir, ec);
    if (ec) return fail(ec.message());
    remove_stale_socket(path);
    listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_) return fail(os_error_text(errno));
    // Bound, then made the user's own, then listened on: no connection can arrive while the
    // file still has the mask's permissions.
    if (::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error_text(errno));
    if (::chmod(path.c_str(), 0600) != 0) return fail(os_error_text(errno));
    token_ = files::random_hex(k_token_hex_digits);
    const std::filesystem::path token_path = config_.data_dir / k_token_file;
    TRY(files::write_file_atomically(token_path, token_, 0600, files::ModeRule::force));
    if (::chmod(token_path.c_str(), 0600) != 0) return fail(os_error_text(errno));
    if (::listen(listen_fd_.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    return {};
}

void SocketListener::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    if (wake_write_) (void)::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) {
        // The accept thread itself may drop the last handle.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return serving_ == 0; });
}

void SocketListener::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (config_.log) config_.log("chrome bridge: not listening (" + os_error_text(errno) + ")");
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        process::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            if (config_.log) config_.log("chrome bridge: not listening (" + os_error_text(errno) + ")");
            return;
        }
        // Another user's process is closed at once and never reads or sends a byte here.
        if (detail::peer_uid(fd.get()) != ::geteuid()) continue;
        if (!track(fd.get())) return;
        const int raw = fd.get();
        try {
            std::thread([self = shared_from_this(), fd = std::move(fd)]() mutable { self->serve(std::move(fd)); })
                .detach();
        } catch (const std::system_error&) {
            untrack(raw);  // no thread to serve it: the connection closes
        }
    }
}

bool SocketListener::track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    connections_.insert(fd);
    ++serving_;
    return true;
}

void SocketListener::untrack(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(fd);
    if (--serving_ == 0) idle_.notify_all();
}

void SocketListener::serve(process::UniqueFd fd) {
    if (says_hello(fd.get()) && write_frame_bytes(fd.get(), encode_frame(detail::k_hello_ok_body))) relay(fd.get());
    untrack(fd.get());
}

// The first frame must be {"hello": this start's secret, "origin": an allowed origin}, within
// the hello limit.
bool SocketListener::says_hello(int fd) const {
    const auto deadline = std::chrono::steady_clock::now() + k_hello_limit;
    auto frame = read_frame(fd, detail::k_max_hello_bytes, deadline);
    const auto* body = std::get_if<std::string>(&frame);
    if (!body) return false;
    const auto hello = nlohmann::json::parse(*body, nullptr, false);
    if (!hello.is_object() || hello.size() != 2) return false;
    const auto token = hello.find("hello");
    const auto origin = hello.find("origin");
    if (token == hello.end() || origin == hello.end() || !token->is_string() || !origin->is_string()) return false;
    const auto& given = token->get_ref<const std::string&>();
    if (given.size() != token_.size() || CRYPTO_memcmp(given.data(), token_.data(), token_.size()) != 0) return false;
    // Read again for every hello: an id the user registers while the program runs counts at once.
    for (const auto& id : allowed_extension_ids(config_.data_dir, config_.allowed_ids))
        if (origin->get_ref<const std::string&>() == extension_origin(id)) return true;
    return false;
}

// The connection is the link from here until it ends: frames from the host go to the
// dispatcher, frames for it go through its one writer.
void SocketListener::relay(int fd) {
    const std::uint64_t id = take_link_id();
    detail::FrameWriter writer(fd);
    chrome_connection_opened(ChromeLink{writer.sender(), id, false});
    for (;;) {
        auto frame = read_frame(fd, k_max_frame_bytes);
        auto* body = std::get_if<std::string>(&frame);
        if (!body) break;
        // The program's strict reader takes a string in whole runs where nlohmann's parser goes
        // byte by byte: a screenshot's answer, one string of some 200 KB, parses in 30 us
        // instead of 1.4 ms. What it refuses (a key given twice among them) is dropped too.
        const auto message = brind::json::parse_strict(*body);
        if (!message) continue;
        dispatch_extension_message(*message, writer.sender());
    }
    // Requests sent on this connection fail now; frames still queued for it are dropped.
    chrome_connection_closed(id);
    writer.abandon();
}

}  // namespace

std::shared_ptr<ChromeListener> serve_chrome_socket(ChromeListenerConfig config) {
    const auto log = config.log;
    auto listener = std::make_shared<SocketListener>(std::move(config));
    if (auto opened = listener->open(); !opened) {
        if (log) log("chrome bridge: not listening (" + opened.error().long_form() + ")");
        return listener;
    }
    try {
        listener->start();
    } catch (const std::system_error& e) {
        if (log) log(std::string("chrome bridge: not listening (") + e.what() + ")");
    }
    return listener;
}

}  // namespace brind::chrome
