#include "platform/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/child_groups.hpp"
#include "platform/clock.hpp"

namespace brind::pty {

void Command::set_env(std::string name, std::string value) {
    std::erase(env_remove, name);
    std::erase_if(env_set, [&](const auto& entry) { return entry.first == name; });
    env_set.emplace_back(std::move(name), std::move(value));
}

void Command::remove_env(std::string name) {
    std::erase_if(env_set, [&](const auto& entry) { return entry.first == name; });
    if (std::find(env_remove.begin(), env_remove.end(), name) == env_remove.end()) env_remove.push_back(std::move(name));
}

std::optional<std::string> Command::env_value(std::string_view name) const {
    for (const auto& [key, value] : env_set)
        if (key == name) return value;
    if (std::find(env_remove.begin(), env_remove.end(), name) != env_remove.end()) return std::nullopt;
    const std::string key(name);
    if (const char* inherited = std::getenv(key.c_str())) return std::string(inherited);
    return std::nullopt;
}

Result<void> Master::resize(Size size) const {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error("resize the terminal", errno));
    return {};
}

Result<Size> Master::size() const {
    struct winsize ws {};
    if (ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return fail(os_error("read the terminal size", errno));
    return Size{ws.ws_row, ws.ws_col};
}

Result<void> Writer::write_all(std::string_view bytes, std::chrono::milliseconds patience,
                               std::string_view stalled_text) {
    std::lock_guard lock(mutex_);
    const runtime::Clock& clock = runtime::clock();
    // The patience runs from the last byte the program took, so a slow but steady reader of
    // a long paste is never cut off.
    auto last_progress = clock.mono();
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_->fd(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            last_progress = clock.mono();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error("write to the terminal", errno));
        const auto left = patience - std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - last_progress);
        if (left <= std::chrono::milliseconds::zero()) return fail(std::string(stalled_text));
        struct pollfd p {master_->fd(), POLLOUT, 0};
        // Short slices, so a clock that tests move by hand is looked at again soon.
        const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 50));
        if (::poll(&p, 1, slice) < 0 && errno != EINTR) return fail(os_error("write to the terminal", errno));
        if (p.revents & (POLLERR | POLLNVAL)) return fail(os_error("write to the terminal", EIO));
    }
    return {};
}

std::size_t Reader::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // EIO: every slave descriptor is closed, the output has ended.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        struct pollfd p {fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
        if ((p.revents & POLLNVAL) != 0) return 0;
    }
}

Result<Pty> Pty::open(Size size) {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail(os_error("open a pseudo-terminal", errno));
    process::UniqueFd master_fd(master), slave_fd(slave);
    for (int fd : {master, slave})
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(os_error("open a pseudo-terminal", errno));
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(os_error("open a pseudo-terminal", errno));
    return Pty(std::make_shared<const Master>(std::move(master_fd)), std::move(slave_fd));
}

Result<std::unique_ptr<process::Child>> Pty::spawn(const Command& command) {
    if (!slave_) return fail(os_error("spawn " + command.program, EBADF));
    process::SpawnOptions options;
    options.argv.push_back(command.program);
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    if (command.cwd) options.cwd = command.cwd->string();
    options.env_set = command.env_set;
    options.env_remove = command.env_remove;
    using Stdio = process::SpawnOptions::Stdio;
    options.in = options.out = options.err = Stdio::inherit;
    options.terminal = slave_.get();
    options.end_at_exit = true;
    return command.bounded ? process::spawn_bounded(std::move(options)) : process::spawn(std::move(options));
}

Result<Reader> Pty::clone_reader() const {
    const int fd = fcntl(master_->fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(os_error("clone the terminal reader", errno));
    return Reader(process::UniqueFd(fd));
}

}  // namespace brind::pty
