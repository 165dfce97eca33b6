#pragma once
// What the job tests share: a fresh job table, a login shell of the test's choosing, a
// scratch folder to run in, and the reaping of the processes a job's shell left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::jobs::testing_support {

// The shells whose -l -c the jobs run under.
inline const char* shell_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "/bin/bash" ? "bash" : "dash";
}

// Orphans of a killed group come to this process, not to an init that may never reap them,
// so a test can tell a killed process from a live one and leave no zombie behind.
inline void adopt_orphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Reaps `pid` once it has died, orphaned to this process; false while it still lives.
inline bool reaped_dead(pid_t pid) {
    return brind::testing::eventually([&] {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFSIGNALED(status) || WIFEXITED(status);
        // Not ours: gone once no process has the id (a job's helper reaps what it held).
        return r < 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    });
}

// Reaps the dead members of group `pgid` that were orphaned to this process, except its
// leader, which is the module's own to reap.
inline void reap_orphans_of_group(pid_t pgid) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == pgid) continue;
        // A process can end while its stat file is read: the read then fails with ESRCH, and
        // the stream's buffer reports that as an exception. Such a process is simply skipped.
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 3 >= stat.size()) continue;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &pgrp) != 2) continue;
        if (pgrp == pgid && ppid == getpid()) waitpid(pid, nullptr, WNOHANG);
    }
}

// The processes whose parent is this one, as /proc lists them now.
inline std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        int ppid = 0;
        if (close == std::string::npos || close + 3 >= stat.size() ||
            std::sscanf(stat.c_str() + close + 3, "%d", &ppid) != 1)
            continue;
        if (ppid == getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

// Ends every process a test's jobs left with this process as their reaper, so a failed test
// leaves nothing running (a sleep holding the test's output open keeps the run waiting for
// it): what a killed process leaves comes here in turn, so the round repeats until none is left.
inline void end_own_children() {
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> children = own_children();
        if (children.empty()) return;
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
    }
}

// No process of the group is left, zombies included: the killed orphans are reaped by this
// process as their reaper; a leader left unreaped keeps the group alive.
inline bool group_gone(pid_t pgid) {
    return brind::testing::eventually([&] {
        reap_orphans_of_group(pgid);
        return ::kill(-pgid, 0) != 0 && errno == ESRCH;
    });
}

}  // namespace brind::jobs::testing_support
