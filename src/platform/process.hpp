#pragma once
// Child processes: started from an argument vector in their own process group, with every
// descriptor not wired closed and standard input from /dev/null unless wired; always reaped.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
    std::optional<std::string> cwd;
    // Applied to the inherited environment (or an empty one with clear_env): removals first,
    // then the settings. A PATH set here is also the one argv[0] is looked up on.
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
    bool clear_env = false;
    enum class Stdio { null, pipe, inherit };
    Stdio in = Stdio::null, out = Stdio::pipe, err = Stdio::pipe;
    bool new_process_group = true;      // setpgid(0, 0) in the child
    // The slave side of a pseudo-terminal, or -1: the child then leads a session of its own
    // (and so a process group) with that terminal as its controlling terminal and as its
    // standard input, output and error; `in`, `out`, `err` and new_process_group are ignored.
    int terminal = -1;
    bool kill_on_parent_death = false;  // PR_SET_PDEATHSIG(SIGKILL)
    // Whether spawn waits for the exec to succeed, so that one that fails is its error. Without
    // the wait several children start back to back, and a failed exec shows as a failed exit.
    bool wait_for_exec = true;
    // Ended with its whole group by end_children_at_exit() if it still runs when the
    // program exits (background jobs, terminals, servers the program started).
    bool end_at_exit = false;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool core_dumped = false;

    bool success() const { return code && *code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
    std::string to_string() const;
    static ExitStatus from_wait_status(int status);
    bool operator==(const ExitStatus&) const = default;
};

class Child {
public:
    ~Child();  // a child still running is killed with its group and reaped; see detach()
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool own_process_group() const { return own_group_; }
    // A descriptor that turns readable when the child ends, for poll(); -1 when the kernel
    // offers none (then poll try_wait()). Owned by the Child.
    int exit_fd() const { return pidfd_.get(); }

    // Writes all bytes to the child's standard input (blocking). Fails when stdin is not
    // piped or was closed, or the child has closed its end ("write stdin" over the OS text).
    Result<void> write_stdin(std::string_view bytes);
    void close_stdin();

    // The parent's ends of the pipes (blocking, close-on-exec); empty when not piped or
    // already taken.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Waits for the child to end and reaps it; later calls give the same status.
    Result<ExitStatus> wait();
    // The status when the child has ended (it is then reaped), nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits until the child ends, `deadline` passes or `cancel` is raised (either may be
    // absent); nullopt unless it ended. The child is not killed here.
    Result<std::optional<ExitStatus>> wait_until(
        std::optional<std::chrono::steady_clock::time_point> deadline,
        const runtime::CancelFlag* cancel);

    // The exit status once the child has ended, without reaping it: until it is reaped its
    // pid, and with it its group id, stays the child's, so killing the group afterwards
    // cannot reach a stranger that was given the same id. A liveness test never reaps.
    std::optional<ExitStatus> peek_exit();

    // SIGKILL to the child's process group (when it has its own, its pid is above 1 and the
    // child is not reaped yet: a reaped child's id may belong to someone else by now) and to
    // the child itself. Does not reap.
    void kill_group();

    // Gives up ownership: the child keeps running and a background task reaps it when it
    // ends. The Child must not be used afterwards except for destruction.
    void detach();

private:
    friend Result<std::unique_ptr<Child>> spawn(SpawnOptions options);
    Child() = default;
    Result<bool> reap_locked(int flags);  // under mutex_; true when reaped now or before

    pid_t pid_ = -1;
    bool own_group_ = false;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    std::mutex mutex_;  // guards reaped_, status_, detached_ (and the pid's validity for kill)
    bool reaped_ = false;
    bool detached_ = false;
    bool end_at_exit_ = false;
    ExitStatus status_;
};

// Starts a child. Fails with "spawn {argv0}" over the OS error when the program cannot be
// found or executed, or the working folder cannot be entered.
Result<std::unique_ptr<Child>> spawn(SpawnOptions options);

struct RunOutput {
    std::string out, err;
    ExitStatus status;
    bool timed_out = false;
    bool cancelled = false;
    bool truncated = false;  // a stream passed max_output_bytes; the rest was drained unseen
};

inline constexpr std::size_t k_default_max_output_bytes = 64u << 20;
// After the child is reaped, its pipes are read only this long more: a grandchild holding
// them open cannot stall run().
inline constexpr std::chrono::milliseconds k_output_grace_after_exit{200};

// Starts a child and collects its output until it ends. A deadline or a raised cancel flag
// kills the whole group. `input` is written to stdin when `in` is Pipe, which is then closed.
// Each of out and err keeps at most max_output_bytes.
Result<RunOutput> run(SpawnOptions options, std::optional<std::chrono::milliseconds> deadline,
                      const runtime::CancelFlag* cancel,
                      std::size_t max_output_bytes = k_default_max_output_bytes,
                      std::string_view input = {});

// SIGKILL to the group when the pid is above 1, kill the child, close stdin, reap; errors
// are ignored. The group is signalled before the reap, while its id is still the child's.
void kill_process_group(Child& child);

// child.peek_exit(), for callers that speak of the child as a whole.
inline std::optional<ExitStatus> peek_exit(Child& child) { return child.peek_exit(); }

// Waits until the child has ended or `deadline` passes, without reaping it; its status when
// it ended.
std::optional<ExitStatus> wait_exit_unreaped(Child& child, std::chrono::steady_clock::time_point deadline);

// Kills the group of every child started with end_at_exit that has not been dropped yet.
// Called by the exit steps, so that no child the program started outlives it.
void end_children_at_exit();

// A shell line run by the user's login shell: the program is $SHELL when it is an existing
// sh, bash, dash, zsh or ksh, else /bin/bash, /usr/bin/bash or /bin/sh; the arguments are
// "-l", "-c" and the line.
struct LoginShellCommand {
    std::string program;
    std::vector<std::string> args;
};
LoginShellCommand build_login_shell_command(std::string_view line);

// Ignores SIGPIPE process-wide so a closed pipe is an EPIPE error, not a dead process.
void ignore_sigpipe();

// In a forked child: SIGPIPE and every signal the parent gave a handler of its own back to the
// default, as a program it starts expects. Async-signal-safe.
void default_signals_in_child() noexcept;

}  // namespace brind::process
