#include "jobs/process_group.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "jobs/background_jobs.hpp"
#include "platform/files.hpp"

namespace brind::jobs {

bool group_has_live_member_besides(pid_t pgid, pid_t leader) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == leader) continue;
        // A process can end while its stat is read; the read then fails and it is skipped.
        auto read = files::read_file(entry.path() / "stat");
        if (!read) continue;
        const std::string& stat = *read;
        // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        pid_t ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &pgrp) != 2) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

bool group_has_other_live_member(BackgroundJob& job) {
    std::lock_guard lock(job.child_mutex);
    if (!job.child || job.child->pid() <= 1) return false;
    return group_has_live_member_besides(job.child->pid(), job.child->pid());
}

}  // namespace brind::jobs
