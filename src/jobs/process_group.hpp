#pragma once
// What the job and terminal tables ask of a child's process group beyond the process layer.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace brind::jobs {

struct BackgroundJob;

// Whether a process of the group `pgid`, other than `leader`, is alive (not a zombie).
bool group_has_live_member_besides(pid_t pgid, pid_t leader);

// The same for a job's group, under its child lock.
bool group_has_other_live_member(BackgroundJob& job);

// The live processes (not zombies) of the session `sid`, its leader among them.
std::vector<pid_t> live_session_members(pid_t sid);

// The live processes whose environment holds `entry` ("NAME=value") exactly. Only this user's
// processes can be read, which are the only ones a job can start.
std::vector<pid_t> live_processes_with_env_entry(std::string_view entry);

// A cgroup (version 2) of its own for one job or terminal, below the program's own cgroup,
// where the system lets the program make one. Whatever the job starts stays in it, whatever
// its session, group or environment (setsid, env -i, a daemon's double fork), so ending the
// cgroup ends all of it. Without one (no cgroup2, a cgroup the program may not write) the
// job is tracked as before, by its group and its mark.
// Whether jobs and terminals get cgroups where the system allows them (so by default). Off,
// each runs under a reaping helper of its own, as where no cgroup can be had: for tests.
void allow_child_cgroups(bool allowed);

class ChildCgroup {
public:
    // A new cgroup named after `what` ("job", "term"), or nothing where none can be made.
    static std::optional<ChildCgroup> make(std::string_view what);
    ChildCgroup(ChildCgroup&&) noexcept;
    ChildCgroup& operator=(ChildCgroup&&) noexcept;
    ~ChildCgroup();  // kill_all()

    // `argv` run so that its first process joins this cgroup before it execs: by /bin/sh,
    // which writes itself into the cgroup and then execs argv, so nothing it starts is missed.
    // A program named without a folder is looked for on `path_variable` (the PATH it gets).
    std::vector<std::string> joining(std::vector<std::string> argv, std::string_view path_variable) const;
    // SIGKILL to everything in the cgroup until it is empty, then the cgroup is removed.
    void kill_all();
    const std::filesystem::path& folder() const { return folder_; }

private:
    explicit ChildCgroup(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

}  // namespace brind::jobs
