// The writer's side of the kill points (see tests/fixtures/kill_points.hpp). This file
// defines write, fsync, rename and renameat2 for the program it is built into: they come before the C
// library's (and the sanitizer's) in the symbol lookup, so every call in the program,
// whoever makes it, passes here and then on to the next definition. Calls on files outside
// the watched folder pass straight through, and so does everything while the program is not
// armed.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fixtures/kill_points.hpp"
#include "platform/temp_files.hpp"

namespace kp = brind::testing::kill_points;

namespace {

template <typename F>
F next_definition(const char* name) {
    auto f = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    if (!f) std::abort();
    return f;
}

ssize_t real_write(int fd, const void* buf, size_t n) {
    static const auto f = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    return f(fd, buf, n);
}

struct Arming {
    bool armed = false;
    bool tracing = false;
    std::string root;  // without a trailing slash
    long stop_index = -1;
    kp::Moment stop_moment = kp::Moment::before;
    long next_index = 0;
};
Arming g_arming;
thread_local bool t_reporting = false;

void say(std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = real_write(1, rest.data(), rest.size());
        if (n <= 0) std::_Exit(1);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A path's name relative to the watched folder; none outside it.
std::optional<std::string> watched(std::string path) {
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
        path = std::string(cwd) + "/" + path;
    }
    const std::string& root = g_arming.root;
    if (path == root) return ".";
    if (!path.starts_with(root + "/")) return std::nullopt;
    std::string name = path.substr(root.size() + 1);
    // ".{name}.brind-{random}.tmp": the random part differs from run to run.
    if (brind::files::is_temp_name(name)) {
        for (int dots = 0; dots < 2; ++dots) name.erase(name.rfind('.'));
        name = name.substr(1) + ".*.tmp";
    }
    // "{pid}-{random}.journal": a process's journal of temporary files.
    if (name.ends_with(".journal") && name.find('/') == std::string::npos && name.find('-') != std::string::npos)
        name = "*.journal";
    return name;
}

std::optional<std::string> watched_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return std::nullopt;
    return watched(std::string(link, static_cast<std::size_t>(n)));
}

// One event's moments: reported when traced, waited in when it is the armed one.
class Event {
public:
    Event(std::string kind, std::string file, std::size_t bytes = 0)
        : index_(g_arming.next_index++), kind_(std::move(kind)), file_(std::move(file)) {
        if (g_arming.tracing)
            say("event\t" + std::to_string(index_) + "\t" + kind_ + "\t" + file_ + "\t" + std::to_string(bytes));
    }
    bool armed_at(kp::Moment m) const {
        return !g_arming.tracing && index_ == g_arming.stop_index && m == g_arming.stop_moment;
    }
    void at(kp::Moment m) const {
        if (!armed_at(m)) return;
        say("stopped\t" + std::to_string(index_) + "\t" + std::string(kp::moment_name(m)) + "\t" + kind_ + "\t" + file_ +
            "\t" + std::to_string(::getpid()));
        for (;;) ::pause();  // until the test kills the program
    }

private:
    long index_;
    std::string kind_, file_;
};

// Whether a call should be looked at: armed, and not one made while reporting.
class Watch {
public:
    Watch() : on_(g_arming.armed && !t_reporting) {
        if (on_) t_reporting = true;
    }
    ~Watch() {
        if (on_) t_reporting = false;
    }
    explicit operator bool() const { return on_; }

private:
    bool on_;
};

}  // namespace

namespace brind::testing::kill_points {

namespace {

void arm_at(const char* at) {
    char moment[16] = {};
    if (std::sscanf(at, "%ld %15s", &g_arming.stop_index, moment) != 2) std::abort();
    const std::string_view m = moment;
    g_arming.stop_moment = m == "middle" ? Moment::middle : m == "after" ? Moment::after : Moment::before;
}

// Serving: one kill point a line on standard input, each run by a fork of this process, so
// the program starts (and the sanitizer sets itself up) once for all of them. Returns in the
// fork, armed; the serving process itself reaps each fork, reports how it ended and ends at
// the end of its input.
void serve() {
    std::string pending;
    for (;;) {
        std::size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::_Exit(0);
            pending.append(buf, static_cast<std::size_t>(n));
        }
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const pid_t fork = ::fork();
        if (fork < 0) std::abort();
        if (fork == 0) {
            ::close(0);
            arm_at(line.c_str());
            return;
        }
        int status = 0;
        while (::waitpid(fork, &status, 0) < 0 && errno == EINTR) {
        }
        say("reaped\t" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
}

}  // namespace

void arm() {
    const char* root = std::getenv(k_root_env);
    const char* at = std::getenv(k_at_env);
    if (!root || !at) return;
    char resolved[PATH_MAX];
    g_arming.root = ::realpath(root, resolved) ? resolved : root;
    if (std::string_view(at) == "trace") g_arming.tracing = true;
    else if (std::string_view(at) == "serve") serve();
    else arm_at(at);
    g_arming.armed = true;
}

void round_done() {
    if (!g_arming.armed) return;
    say(g_arming.tracing ? "end" : "missed");
    std::exit(g_arming.tracing ? 0 : k_missed_exit);
}

}  // namespace brind::testing::kill_points

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    Watch watch;
    std::optional<std::string> file;
    if (!watch || !(file = watched_fd(fd))) return real_write(fd, buf, n);
    const Event event("write", *file, n);
    event.at(kp::Moment::before);
    if (event.armed_at(kp::Moment::middle)) {
        // The first half goes out whole, so the file holds exactly that much when killed.
        const char* bytes = static_cast<const char*>(buf);
        for (std::size_t done = 0; done < n / 2;) {
            const ssize_t w = real_write(fd, bytes + done, n / 2 - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        event.at(kp::Moment::middle);
    }
    const ssize_t written = real_write(fd, buf, n);
    event.at(kp::Moment::after);
    return written;
}

extern "C" int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    Watch watch;
    std::optional<std::string> file;
    if (!watch || !(file = watched_fd(fd))) return real(fd);
    const Event event("fsync", *file);
    event.at(kp::Moment::before);
    const int result = real(fd);
    event.at(kp::Moment::after);
    return result;
}

extern "C" int rename(const char* from, const char* to) {
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    Watch watch;
    std::optional<std::string> a, b;
    if (!watch || !((a = watched(from)) || (b = watched(to)))) return real(from, to);
    if (!b) b = watched(to);
    const Event event("rename", a.value_or(from) + " -> " + b.value_or(to));
    event.at(kp::Moment::before);
    const int result = real(from, to);
    event.at(kp::Moment::after);
    return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static const auto real = next_definition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    Watch watch;
    std::optional<std::string> a, b;
    if (!watch || from_dir != AT_FDCWD || to_dir != AT_FDCWD || !((a = watched(from)) || (b = watched(to))))
        return real(from_dir, from, to_dir, to, flags);
    if (!b) b = watched(to);
    const Event event("rename", a.value_or(from) + " -> " + b.value_or(to));
    event.at(kp::Moment::before);
    const int result = real(from_dir, from, to_dir, to, flags);
    event.at(kp::Moment::after);
    return result;
}
