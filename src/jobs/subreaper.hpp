#pragma once
// Where no cgroup can be had, a job's or terminal's program is started under a small helper
// process of its own: a copy of this program that makes itself its descendants' reaper
// (PR_SET_CHILD_SUBREAPER), so whatever leaves the program's group or session (setsid, env -i,
// a daemon's double fork) is re-parented to the helper rather than to init. Ending the helper
// kills everything it holds, its own child and every orphan that came to it, and reaps them;
// it does the same by itself when this program dies.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::jobs {

struct ReaperPlan {
    std::string program;  // a path: found on PATH by the caller
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value", the program's whole environment
    std::optional<std::string> cwd;
    // A pseudo-terminal's slave side: the program leads a session of its own with it as its
    // controlling terminal and standard streams. Without one it runs in a process group of
    // its own, standard input from /dev/null, output and error on pipes.
    int terminal = -1;
};

// The plan for `argv` with the program's own environment, removals first, then settings; the
// program is found on the PATH it gets ("spawn {name}" when it is not there).
Result<ReaperPlan> reaper_plan(std::vector<std::string> argv, const std::vector<std::string>& env_remove,
                               const std::vector<std::pair<std::string, std::string>>& env_set,
                               std::optional<std::string> cwd);

class ReapedChild {
public:
    // Fails with "spawn {program}" over the OS error when the folder cannot be entered or no
    // helper can be started.
    static Result<std::unique_ptr<ReapedChild>> start(const ReaperPlan& plan);
    ~ReapedChild();  // end_all()
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;

    // The program's pid (its group's id, or its session's on a terminal).
    pid_t pid() const { return program_; }
    process::UniqueFd take_stdout() { return std::move(out_); }
    process::UniqueFd take_stderr() { return std::move(err_); }

    // The program's status once it has ended, nullopt while it runs (or the helper went).
    std::optional<process::ExitStatus> peek_exit();
    // Waits until the program ends or `deadline` passes.
    std::optional<process::ExitStatus> wait_exit(std::chrono::steady_clock::time_point deadline);
    // Whether the program or anything it left still lives.
    bool holds_any();
    // SIGHUP to the program and its group, as a terminal's hang-up.
    void hang_up();
    // SIGKILL to everything the helper holds, all reaped, then the helper is reaped.
    void end_all();

private:
    ReapedChild() = default;
    pid_t helper_ = -1, program_ = -1;
    process::UniqueFd status_;  // the helper's reports: the program's wait status
    process::UniqueFd out_, err_;
    std::mutex mutex_;  // guards exit_, helper_reaped_
    std::optional<process::ExitStatus> exit_;
    bool helper_reaped_ = false;
};

}  // namespace brind::jobs
