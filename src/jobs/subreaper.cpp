#include "jobs/subreaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "platform/process_search.hpp"

namespace brind::jobs {
namespace {

// Everything below runs in the forked helper or its child: system calls only, no allocation,
// since another thread of this program may have held a lock at the fork.

void close_from(unsigned first, int keep_a, int keep_b) {
    // Closes every descriptor from `first` on except the two kept.
    int lo = keep_a < keep_b ? keep_a : keep_b, hi = keep_a < keep_b ? keep_b : keep_a;
    unsigned at = first;
    for (int keep : {lo, hi}) {
        if (keep < 0 || static_cast<unsigned>(keep) < at) continue;
        if (static_cast<unsigned>(keep) > at) syscall(SYS_close_range, at, static_cast<unsigned>(keep) - 1, 0u);
        at = static_cast<unsigned>(keep) + 1;
    }
    syscall(SYS_close_range, at, ~0u, 0u);
}

[[noreturn]] void run_program(const ReaperPlan& plan, const char* const* argv, const char* const* envp, int out,
                              int err) {
    process::default_signals_in_child();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.terminal >= 0) {
        if (setsid() < 0 || ioctl(plan.terminal, TIOCSCTTY, 0) != 0) _exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (dup2(plan.terminal, fd) < 0) _exit(127);
    } else {
        if (setpgid(0, 0) != 0) _exit(127);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    }
    if (plan.cwd && chdir(plan.cwd->c_str()) != 0) _exit(127);
    close_from(3, -1, -1);
    execve(plan.program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The parent of `pid` from /proc/{pid}/stat, or -1.
pid_t parent_of(const char* pid_text) {
    char path[64] = "/proc/";
    std::size_t len = 6;
    for (const char* c = pid_text; *c && len < sizeof path - 6; ++c) path[len++] = *c;
    std::memcpy(path + len, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char stat[512];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return -1;
    stat[n] = 0;
    const char* close_paren = nullptr;
    for (ssize_t i = 0; i < n; ++i)
        if (stat[i] == ')') close_paren = stat + i;
    if (!close_paren || close_paren + 4 >= stat + n) return -1;
    // ") S ppid ..."
    pid_t ppid = 0;
    for (const char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// SIGKILL to each child of this process; how many there were.
int kill_children(pid_t self) {
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int killed = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            at += entry->reclen;
            if (entry->name[0] < '1' || entry->name[0] > '9') continue;
            bool digits = true;
            pid_t pid = 0;
            for (const char* c = entry->name; *c; ++c) {
                if (*c < '0' || *c > '9') digits = false;
                pid = pid * 10 + (*c - '0');
            }
            if (!digits || parent_of(entry->name) != self) continue;
            kill(pid, SIGKILL);
            ++killed;
        }
    }
    close(dir);
    return killed;
}

// Kills and reaps all this helper holds: each round kills its children, whose own children
// then come to it as orphans, until it has none.
[[noreturn]] void end_everything(pid_t self) {
    for (;;) {
        kill_children(self);
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (r < 0 && errno == ECHILD) _exit(0);
        const struct timespec pause = {0, 1'000'000};  // the killed are on their way out
        nanosleep(&pause, nullptr);
    }
}

// The helper: reports the program's pid, then its wait status when it ends; reaps every
// orphan that comes to it; ends when nothing is left after the program, when asked (SIGTERM)
// and when this program dies (the report pipe's reader is gone).
[[noreturn]] void run_helper(const ReaperPlan& plan, const char* const* argv, const char* const* envp, int report,
                             int out, int err) {
    if (plan.terminal >= 0 ? setsid() < 0 : setpgid(0, 0) != 0) _exit(127);
    process::default_signals_in_child();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&handled, sig);
    sigprocmask(SIG_SETMASK, &handled, nullptr);
    const pid_t self = getpid();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(127);
    prctl(PR_SET_NAME, "child-reaper");  // what a process list shows of it
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) _exit(127);
    const pid_t program = fork();
    if (program == 0) run_program(plan, argv, envp, out, err);
    close_from(0, report, signals);
    const pid_t told = program < 0 ? -errno : program;
    if (!write_all(report, &told, sizeof told) || program < 0) end_everything(self);
    bool program_ended = false;
    for (;;) {
        struct pollfd fds[2] = {{signals, POLLIN, 0}, {report, 0, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & (POLLERR | POLLHUP)) end_everything(self);
        if (!(fds[0].revents & POLLIN)) continue;
        struct signalfd_siginfo info;
        if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) end_everything(self);
        if (info.ssi_signo == SIGHUP) {
            if (!program_ended) {
                kill(-program, SIGHUP);
                kill(program, SIGHUP);
            }
            continue;
        }
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(-1, &status, WNOHANG);
            if (r == program) {
                program_ended = true;
                const int wait_status = status;
                if (!write_all(report, &wait_status, sizeof wait_status)) end_everything(self);
                continue;
            }
            if (r > 0) continue;
            if (r < 0 && errno == ECHILD && program_ended) _exit(0);
            break;
        }
    }
}

Error spawn_error(const ReaperPlan& plan, int errnum) { return os_error("spawn " + plan.program, errnum); }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Result<ReaperPlan> reaper_plan(std::vector<std::string> argv, const std::vector<std::string>& env_remove,
                               const std::vector<std::pair<std::string, std::string>>& env_set,
                               std::optional<std::string> cwd) {
    ReaperPlan plan;
    for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
    for (const auto& name : env_remove)
        std::erase_if(plan.env, [&](const std::string& entry) { return env_name(entry) == name; });
    for (const auto& [name, value] : env_set) {
        std::erase_if(plan.env, [&](const std::string& entry) { return env_name(entry) == name; });
        plan.env.push_back(name + "=" + value);
    }
    if (argv.empty()) return fail(os_error("spawn ", ENOENT));
    plan.program = argv.front();
    if (plan.program.find('/') == std::string::npos) {
        std::string path = "/bin:/usr/bin";
        for (const auto& entry : plan.env)
            if (env_name(entry) == "PATH") path = entry.substr(5);
        const auto found = process::find_on_path(plan.program, path);
        if (!found) return fail(os_error("spawn " + plan.program, ENOENT));
        plan.program = found->string();
    }
    plan.argv = std::move(argv);
    plan.cwd = std::move(cwd);
    return plan;
}

Result<std::unique_ptr<ReapedChild>> ReapedChild::start(const ReaperPlan& plan) {
    // What the child would fail on after the fork is seen here, so the start fails as before.
    struct stat st {};
    if (plan.cwd && (::stat(plan.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return fail(spawn_error(plan, errno ? errno : ENOTDIR));
    if (::access(plan.program.c_str(), X_OK) != 0) return fail(spawn_error(plan, errno));
    std::vector<const char*> argv, envp;
    for (const auto& a : plan.argv) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const auto& e : plan.env) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    int report[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto close_all = [&] {
        for (int* pair : {report, out, err})
            for (int i = 0; i < 2; ++i)
                if (pair[i] >= 0) ::close(std::exchange(pair[i], -1));
    };
    if (::pipe2(report, O_CLOEXEC) != 0 ||
        (plan.terminal < 0 && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))) {
        const int e = errno;
        close_all();
        return fail(spawn_error(plan, e));
    }
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t helper = ::fork();
    if (helper == 0) run_helper(plan, argv.data(), envp.data(), report[1], out[1], err[1]);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (helper < 0) {
        close_all();
        return fail(spawn_error(plan, fork_errno));
    }
    for (int* pair : {report, out, err})
        if (pair[1] >= 0) ::close(std::exchange(pair[1], -1));
    auto child = std::unique_ptr<ReapedChild>(new ReapedChild);
    child->helper_ = helper;
    child->status_.reset(report[0]);
    child->out_.reset(out[0]);
    child->err_.reset(err[0]);
    pid_t program = -1;
    std::size_t got = 0;
    while (got < sizeof program) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&program) + got, sizeof program - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof program || program <= 0) {
        child->end_all();
        return fail(spawn_error(plan, got == sizeof program && program < 0 ? -program : EAGAIN));
    }
    child->program_ = program;
    return child;
}

ReapedChild::~ReapedChild() { end_all(); }

std::optional<process::ExitStatus> ReapedChild::peek_exit() {
    std::lock_guard lock(mutex_);
    if (exit_ || !status_) return exit_;
    struct pollfd fd = {status_.get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return exit_;
    int wait_status = 0;
    const ssize_t n = ::read(status_.get(), &wait_status, sizeof wait_status);
    // A helper gone without a report (killed from outside) took the program with it.
    exit_ = n == static_cast<ssize_t>(sizeof wait_status) ? process::ExitStatus::from_wait_status(wait_status)
                                                           : process::ExitStatus{.signal = SIGKILL};
    return exit_;
}

std::optional<process::ExitStatus> ReapedChild::wait_exit(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto status = peek_exit()) return status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        struct pollfd fd = {status_.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
}

bool ReapedChild::holds_any() {
    std::lock_guard lock(mutex_);
    if (helper_reaped_ || helper_ <= 1) return false;
    siginfo_t info{};
    // Seen without reaping, so the helper's id stays its own until end_all().
    if (::waitid(P_PID, static_cast<id_t>(helper_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void ReapedChild::hang_up() {
    std::lock_guard lock(mutex_);
    if (!helper_reaped_ && helper_ > 1) ::kill(helper_, SIGHUP);
}

void ReapedChild::end_all() {
    std::lock_guard lock(mutex_);
    if (helper_reaped_ || helper_ <= 1) return;
    ::kill(helper_, SIGTERM);
    int status = 0;
    // A process the kill cannot end at once (stuck in the kernel) holds the helper up for
    // a while at most; then the helper goes, and what it still held with it or after it.
    for (int round = 0; round < 800; ++round) {
        const pid_t r = ::waitpid(helper_, &status, WNOHANG);
        if (r == helper_ || (r < 0 && errno != EINTR)) {
            helper_reaped_ = true;
            break;
        }
        ::usleep(2500);
    }
    if (!helper_reaped_) {
        ::kill(helper_, SIGKILL);
        while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    helper_reaped_ = true;
    out_.reset();
    err_.reset();
}

}  // namespace brind::jobs
