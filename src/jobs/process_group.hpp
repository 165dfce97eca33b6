#pragma once
// What the job and terminal tables ask of a child's process group beyond the process layer.

#include <sys/types.h>

#include <optional>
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

}  // namespace brind::jobs
