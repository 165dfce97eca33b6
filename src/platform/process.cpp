#include "platform/process.hpp"

#include <set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/runtime.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace brind::process {

// ---- UniqueFd -------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- ExitStatus -----------------------------------------------------------------------------

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

std::string ExitStatus::to_string() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string out = "signal: " + std::to_string(*signal);
        if (const char* abbrev = sigabbrev_np(*signal)) out += std::string(" (SIG") + abbrev + ")";
        if (core_dumped) out += " (core dumped)";
        return out;
    }
    return "unknown exit status";
}

void default_signals_in_child() noexcept {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0) continue;
        if (sig == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)) {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigaction(sig, &dfl, nullptr);
        }
    }
}

namespace {

// Moves a descriptor above the standard three, so wiring 0-2 in the child never clobbers it.
Result<UniqueFd> above_stdio(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error("dup", errno));
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
    UniqueFd r(fds[0]), w(fds[1]);
    Pipe p;
    p.read = TRY(above_stdio(r.release()));
    p.write = TRY(above_stdio(w.release()));
    return p;
}

std::string_view env_key(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    if (!options.clear_env)
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& key : options.env_remove)
        std::erase_if(env, [&](const std::string& entry) { return env_key(entry) == key; });
    for (const auto& [key, value] : options.env_set) {
        std::erase_if(env, [&](const std::string& entry) { return env_key(entry) == key; });
        env.push_back(key + "=" + value);
    }
    return env;
}

// Finds the program the way execvp would, but in the parent, so the child only calls execve.
Result<std::string> resolve_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.empty()) return fail(os_error("spawn ", ENOENT));
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/bin:/usr/bin";
    for (const auto& entry : env)
        if (env_key(entry) == "PATH") path = entry.substr(5);
    int err = ENOENT;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fail(os_error("spawn " + name, err));
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    int in = -1, out = -1, err = -1;  // -1: keep the inherited descriptor
    int terminal = -1;                // a pseudo-terminal's slave side, or -1
    int report = -1;                  // the write end of the exec-error pipe
    bool new_group;
    bool pdeathsig;
    pid_t parent;
    int max_fd;
};

[[noreturn]] void child_fail(int report) {
    int e = errno;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_exec(const ChildPlan& plan) {
    // We ignore SIGPIPE ourselves; the child starts with the default, as programs expect, and
    // with no parent handlers or blocked signals.
    default_signals_in_child();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.terminal >= 0) {
        if (setsid() < 0 || ioctl(plan.terminal, TIOCSCTTY, 0) != 0) child_fail(plan.report);
    } else if (plan.new_group && setpgid(0, 0) != 0) {
        child_fail(plan.report);
    }
    if (plan.pdeathsig) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report);
        if (getppid() != plan.parent) _exit(127);  // the parent is already gone
    }
    if (plan.in >= 0 && dup2(plan.in, 0) < 0) child_fail(plan.report);
    if (plan.out >= 0 && dup2(plan.out, 1) < 0) child_fail(plan.report);
    if (plan.err >= 0 && dup2(plan.err, 2) < 0) child_fail(plan.report);
    if (plan.cwd && chdir(plan.cwd) != 0) child_fail(plan.report);
    // Nothing beyond 0-2 survives exec, whatever another thread opened without O_CLOEXEC.
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
#endif
        for (int fd = 3; fd < plan.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    execve(plan.program, plan.argv, plan.envp);
    child_fail(plan.report);
}

}  // namespace

// ---- spawn ----------------------------------------------------------------------------------

namespace {
struct ExitRegistry {
    std::mutex mutex;
    std::set<Child*> children;
};
ExitRegistry& exit_registry() {
    static auto* r = new ExitRegistry;  // immortal: used by the exit steps
    return *r;
}
}  // namespace

namespace {

// The descriptors a child gets: /dev/null where one of its streams goes nowhere, the pipes of
// those the parent talks on, and the pipe that carries a failed exec's errno back.
struct ChildStdio {
    UniqueFd null_fd;
    Pipe in, out, err;
    Pipe report;
};

Result<ChildStdio> open_child_stdio(const SpawnOptions& options, const std::string& what) {
    using Stdio = SpawnOptions::Stdio;
    ChildStdio io;
    if (options.in == Stdio::null || options.out == Stdio::null || options.err == Stdio::null) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail(os_error(what, errno));
        io.null_fd = TRY_CTX(above_stdio(fd), what);
    }
    if (options.in == Stdio::pipe) io.in = TRY_CTX(make_pipe(), what);
    if (options.out == Stdio::pipe) io.out = TRY_CTX(make_pipe(), what);
    if (options.err == Stdio::pipe) io.err = TRY_CTX(make_pipe(), what);
    io.report = TRY_CTX(make_pipe(), what);
    return io;
}

// The descriptors below which the child marks every one close-on-exec, where close_range cannot.
int open_file_limit() {
    struct rlimit lim;
    return (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
               ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
               : 65536;
}

ChildPlan plan_child(const SpawnOptions& options, const std::string& program, const std::vector<char*>& argv_ptrs,
                     const std::vector<char*>& env_ptrs, const ChildStdio& io) {
    using Stdio = SpawnOptions::Stdio;
    auto child_end = [&](Stdio s, const UniqueFd& pipe_end) {
        return s == Stdio::null ? io.null_fd.get() : s == Stdio::pipe ? pipe_end.get() : -1;
    };
    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = argv_ptrs.data();
    plan.envp = env_ptrs.data();
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.in = child_end(options.in, io.in.read);
    plan.out = child_end(options.out, io.out.write);
    plan.err = child_end(options.err, io.err.write);
    plan.report = io.report.write.get();
    plan.new_group = options.new_process_group;
    if (options.terminal >= 0) plan.in = plan.out = plan.err = plan.terminal = options.terminal;
    plan.pdeathsig = options.kill_on_parent_death;
    plan.parent = getpid();
    plan.max_fd = open_file_limit();
    return plan;
}

// Forks the child that runs `plan`; answers its pid, or -1 with `fork_errno` set.
pid_t fork_child(const ChildPlan& plan, int& fork_errno) {
    // Signals stay blocked across fork so no parent handler runs in the child before it resets.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) child_exec(plan);
    fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// The errno of a child whose exec failed (it then has exited and is reaped), or nothing once
// the exec closed the report pipe.
std::optional<int> exec_failure(int report, pid_t pid) {
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
}

}  // namespace

Result<std::unique_ptr<Child>> spawn(SpawnOptions options) {
    if (options.argv.empty()) return fail(os_error("spawn", EINVAL));
    const std::string& argv0 = options.argv.front();
    std::vector<std::string> env = child_environment(options);
    std::string program = TRY(resolve_program(argv0, env));
    const std::string what = "spawn " + argv0;

    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& a : options.argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    ChildStdio io = TRY(open_child_stdio(options, what));
    const ChildPlan plan = plan_child(options, program, argv_ptrs, env_ptrs, io);
    int fork_errno = 0;
    const pid_t pid = fork_child(plan, fork_errno);
    if (pid < 0) return fail(os_error(what, fork_errno));

    io.report.write.reset();
    io.in.read.reset();
    io.out.write.reset();
    io.err.write.reset();
    io.null_fd.reset();
    if (options.wait_for_exec)
        if (auto child_errno = exec_failure(io.report.read.get(), pid)) return fail(os_error(what, *child_errno));

    auto child = std::unique_ptr<Child>(new Child());
    child->pid_ = pid;
    child->own_group_ = options.new_process_group || options.terminal >= 0;
    // Closes the race with the child's own call; a session leader makes its group itself (and
    // could not, were it put into one first).
    if (options.new_process_group && options.terminal < 0) setpgid(pid, pid);
    int pidfd = open_pidfd(pid);
    if (pidfd >= 0) child->pidfd_.reset(pidfd);
    child->stdin_ = std::move(io.in.write);
    child->stdout_ = std::move(io.out.read);
    child->stderr_ = std::move(io.err.read);
    if (options.end_at_exit) {
        child->end_at_exit_ = true;
        std::lock_guard lock(exit_registry().mutex);
        exit_registry().children.insert(child.get());
    }
    return child;
}

void end_children_at_exit() {
    // Registry lock, then each child's own lock (inside kill_group); a Child leaves the
    // registry in its destructor before it takes its own lock, so the order never inverts.
    std::lock_guard lock(exit_registry().mutex);
    for (Child* child : exit_registry().children) child->kill_group();
}

// ---- Child ----------------------------------------------------------------------------------

Child::~Child() {
    if (end_at_exit_) {
        std::lock_guard lock(exit_registry().mutex);
        exit_registry().children.erase(this);
    }
    bool running;
    {
        std::lock_guard lock(mutex_);
        running = !reaped_ && !detached_;
    }
    if (running) kill_process_group(*this);
}

Result<void> Child::write_stdin(std::string_view bytes) {
    if (!stdin_) return fail(os_error("write stdin", EBADF));
    while (!bytes.empty()) {
        ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("write stdin", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Child::close_stdin() { stdin_.reset(); }

UniqueFd Child::take_stdin() { return std::move(stdin_); }
UniqueFd Child::take_stdout() { return std::move(stdout_); }
UniqueFd Child::take_stderr() { return std::move(stderr_); }

Result<bool> Child::reap_locked(int flags) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        // Someone else reaped it: the pid is no longer ours to signal.
        int e = errno;
        reaped_ = true;
        pidfd_.reset();
        return fail(os_error("wait for process " + std::to_string(pid_), e));
    }
    status_ = ExitStatus::from_wait_status(status);
    reaped_ = true;
    pidfd_.reset();
    return true;
}

Result<ExitStatus> Child::wait() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (reaped_) return status_;
        }
        // Wait without reaping, so a concurrent kill_group never signals a recycled pid.
        siginfo_t info = {};
        int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        int e = errno;
        std::lock_guard lock(mutex_);
        if (reaped_) return status_;
        if (r < 0) {
            reaped_ = true;
            pidfd_.reset();
            return fail(os_error("wait for process " + std::to_string(pid_), e));
        }
        if (TRY(reap_locked(WNOHANG))) return status_;
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    std::lock_guard lock(mutex_);
    if (TRY(reap_locked(WNOHANG))) return std::optional<ExitStatus>(status_);
    return std::optional<ExitStatus>();
}

Result<std::optional<ExitStatus>> Child::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, const runtime::CancelFlag* cancel) {
    UniqueFd wake;
    if (cancel) wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int wake_fd = wake.get();
    runtime::CancelCallback on_cancel(wake_fd >= 0 ? cancel : nullptr, [wake_fd] {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd, &one, sizeof one);
        (void)ignored;
    });
    for (;;) {
        auto status = TRY(try_wait());
        if (status) return status;
        if (cancel && cancel->raised()) return std::optional<ExitStatus>();
        auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return std::optional<ExitStatus>();
        int timeout = -1;
        if (deadline)
            timeout = static_cast<int>(std::min<std::int64_t>(
                INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count()));
        // Without an exit descriptor (or a wake descriptor) fall back to polling.
        int pidfd = exit_fd();
        if (pidfd < 0 || (cancel && wake_fd < 0)) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(fds, 2, timeout);
    }
}

std::optional<ExitStatus> Child::peek_exit() {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
    if (detached_ || pid_ <= 0) return std::nullopt;
    siginfo_t info = {};
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid == 0) return std::nullopt;
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
        status.core_dumped = info.si_code == CLD_DUMPED;
    }
    return status;
}

std::optional<ExitStatus> wait_exit_unreaped(Child& child, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto status = child.peek_exit()) return status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        int timeout = static_cast<int>(std::min<std::int64_t>(
            INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
        // The exit descriptor turns readable when the child ends, before anyone reaps it.
        if (child.exit_fd() < 0) timeout = std::min(timeout, 10);
        pollfd fd{child.exit_fd(), POLLIN, 0};
        poll(&fd, 1, timeout);
    }
}

void Child::kill_group() {
    std::lock_guard lock(mutex_);
    if (detached_ || reaped_) return;
    if (own_group_ && pid_ > 1) ::kill(-pid_, SIGKILL);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void Child::detach() {
    std::lock_guard lock(mutex_);
    if (reaped_ || detached_) return;
    detached_ = true;
    pidfd_.reset();
    pid_t pid = pid_;
    runtime::spawn_blocking([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

void kill_process_group(Child& child) {
    child.kill_group();
    child.close_stdin();
    (void)child.wait();
}

void ignore_sigpipe() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

// ---- run ------------------------------------------------------------------------------------

namespace {

void set_nonblocking(const UniqueFd& fd) {
    if (!fd) return;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at end of file or on an error.
void drain(UniqueFd& fd, std::string& into, std::size_t cap, bool& truncated) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            std::size_t room = into.size() < cap ? cap - into.size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(n));
            into.append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
        return;
    }
}

// One run()'s wait for its child: the child's streams, what they gave, and the reasons to end
// it early (a raised cancel flag, the deadline).
class RunWait {
public:
    using clock = std::chrono::steady_clock;

    RunWait(Child& child, UniqueFd in, UniqueFd out, UniqueFd err, int wake_fd, const runtime::CancelFlag* cancel,
            std::optional<clock::time_point> deadline_at, std::size_t max_output_bytes, std::string_view input)
        : child_(child), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), wake_fd_(wake_fd),
          cancel_(cancel), deadline_at_(deadline_at), max_output_bytes_(max_output_bytes), input_(input) {}

    Result<RunOutput> wait() {
        for (;;) {
            if (!exited_) {
                auto status = TRY(child_.try_wait());
                if (status) {
                    exited_ = true;
                    exit_time_ = clock::now();
                    result_.status = *status;
                    in_.reset();  // nobody is left to read it
                }
            }
            auto now = clock::now();
            if (exited_ && (!(out_ || err_) || now >= exit_time_ + k_output_grace_after_exit)) break;
            end_if_due(now);
            if (auto failed = poll_once(poll_timeout(now))) {
                kill_process_group(child_);
                return fail(os_error("poll", *failed));
            }
        }
        return std::move(result_);
    }

private:
    // Ends a child whose cancel flag is raised or whose deadline has passed.
    void end_if_due(clock::time_point now) {
        if (exited_ || killed_) return;
        if (cancel_ && cancel_->raised()) {
            result_.cancelled = true;
        } else if (deadline_at_ && now >= *deadline_at_) {
            result_.timed_out = true;
        }
        if (result_.cancelled || result_.timed_out) {
            child_.kill_group();
            killed_ = true;
        }
    }

    // How long poll may wait: until the output's grace after exit, the deadline, or a short look
    // where neither the exit nor a cancel can wake it; -1 for as long as it takes.
    int poll_timeout(clock::time_point now) const {
        std::optional<clock::time_point> wake_at;
        auto consider = [&](clock::time_point t) {
            if (!wake_at || t < *wake_at) wake_at = t;
        };
        if (exited_) {
            consider(exit_time_ + k_output_grace_after_exit);
        } else {
            if (!killed_ && deadline_at_) consider(*deadline_at_);
            bool no_wake = cancel_ && !killed_ && wake_fd_ < 0;
            if (child_.exit_fd() < 0 || no_wake) consider(now + std::chrono::milliseconds(10));
        }
        if (!wake_at) return -1;
        return static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count(), 0, INT_MAX));
    }

    // Waits for the streams, the exit or a cancel, and moves what is ready; answers poll's errno
    // when it failed for another reason than a signal.
    std::optional<int> poll_once(int timeout) {
        pollfd fds[5];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_) i_out = n, fds[n++] = {out_.get(), POLLIN, 0};
        if (err_) i_err = n, fds[n++] = {err_.get(), POLLIN, 0};
        if (in_) i_in = n, fds[n++] = {in_.get(), POLLOUT, 0};
        if (!exited_ && child_.exit_fd() >= 0) fds[n++] = {child_.exit_fd(), POLLIN, 0};
        if (!killed_ && wake_fd_ >= 0) fds[n++] = {wake_fd_, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
            if (errno == EINTR) return std::nullopt;
            return errno;
        }
        if (i_out >= 0 && fds[i_out].revents) drain(out_, result_.out, max_output_bytes_, result_.truncated);
        if (i_err >= 0 && fds[i_err].revents) drain(err_, result_.err, max_output_bytes_, result_.truncated);
        if (i_in >= 0 && fds[i_in].revents) write_input();
        return std::nullopt;
    }

    void write_input() {
        ssize_t w = ::write(in_.get(), input_.data(), std::min<std::size_t>(input_.size(), 65536));
        if (w > 0) {
            input_.remove_prefix(static_cast<std::size_t>(w));
            if (input_.empty()) in_.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            in_.reset();  // the child closed its end (EPIPE): it wants no more input
        }
    }

    Child& child_;
    UniqueFd in_, out_, err_;
    const int wake_fd_;
    const runtime::CancelFlag* const cancel_;
    const std::optional<clock::time_point> deadline_at_;
    const std::size_t max_output_bytes_;
    std::string_view input_;
    RunOutput result_;
    bool exited_ = false, killed_ = false;
    clock::time_point exit_time_;
};

}  // namespace

Result<RunOutput> run(SpawnOptions options, std::optional<std::chrono::milliseconds> deadline,
                      const runtime::CancelFlag* cancel, std::size_t max_output_bytes,
                      std::string_view input) {
    using clock = std::chrono::steady_clock;
    bool feed = options.in == SpawnOptions::Stdio::pipe;
    auto child = TRY(spawn(std::move(options)));
    const auto started = clock::now();

    UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
    set_nonblocking(in);
    set_nonblocking(out);
    set_nonblocking(err);
    if (!feed || input.empty()) in.reset();

    UniqueFd wake;
    if (cancel) wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int wake_fd = wake.get();
    runtime::CancelCallback on_cancel(wake_fd >= 0 ? cancel : nullptr, [wake_fd] {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd, &one, sizeof one);
        (void)ignored;
    });

    const std::optional<clock::time_point> deadline_at =
        deadline ? std::optional(started + *deadline) : std::nullopt;
    return RunWait(*child, std::move(in), std::move(out), std::move(err), wake_fd, cancel, deadline_at,
                   max_output_bytes, input)
        .wait();
}

}  // namespace brind::process

namespace brind::process {

namespace {
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

LoginShellCommand build_login_shell_command(std::string_view line) {
    LoginShellCommand command;
    if (const char* shell = std::getenv("SHELL"); shell && text::is_valid_utf8(shell)) {
        const std::string trimmed(text::trim(shell));
        const std::string_view name = std::string_view(trimmed).substr(trimmed.rfind('/') + 1);
        static constexpr std::string_view k_known[] = {"sh", "bash", "dash", "zsh", "ksh"};
        if (!trimmed.empty() && std::ranges::find(k_known, name) != std::end(k_known) && is_regular_file(trimmed))
            command.program = trimmed;
    }
    if (command.program.empty()) {
        if (is_regular_file("/bin/bash")) command.program = "/bin/bash";
        else if (is_regular_file("/usr/bin/bash")) command.program = "/usr/bin/bash";
        else command.program = "/bin/sh";
    }
    command.args = {"-l", "-c", std::string(line)};
    return command;
}

}  // namespace brind::process
