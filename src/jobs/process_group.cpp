#include "jobs/process_group.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/background_jobs.hpp"
#include "platform/files.hpp"

namespace brind::jobs {

namespace {

struct ProcStat {
    pid_t pid = 0;
    char state = 0;
    pid_t pgrp = 0, session = 0;
};

// Every process's stat line, read one at a time; stops when `visit` answers true.
template <typename Visit>
void scan_processes(Visit visit) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        // A process can end while its stat is read; the read then fails and it is skipped.
        auto read = files::read_file(entry.path() / "stat");
        if (!read) continue;
        const std::string& stat = *read;
        // "pid (comm) state ppid pgrp session ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        ProcStat p{.pid = pid, .state = stat[close + 2]};
        pid_t ppid = 0;
        if (std::sscanf(stat.c_str() + close + 3, "%d %d %d", &ppid, &p.pgrp, &p.session) != 3) continue;
        if (visit(p)) return;
    }
}

bool live(const ProcStat& p) { return p.state != 'Z' && p.state != 'X'; }

}  // namespace

bool group_has_live_member_besides(pid_t pgid, pid_t leader) {
    bool found = false;
    scan_processes([&](const ProcStat& p) { return found = p.pid != leader && p.pgrp == pgid && live(p); });
    return found;
}

std::vector<pid_t> live_session_members(pid_t sid) {
    std::vector<pid_t> out;
    scan_processes([&](const ProcStat& p) {
        if (p.session == sid && live(p)) out.push_back(p.pid);
        return false;
    });
    return out;
}

std::vector<pid_t> live_processes_with_env_entry(std::string_view entry) {
    std::vector<pid_t> out;
    scan_processes([&](const ProcStat& p) {
        if (!live(p)) return false;
        auto environ = files::read_file("/proc/" + std::to_string(p.pid) + "/environ");
        if (!environ) return false;
        for (std::string_view rest = *environ; !rest.empty();) {
            const auto end = rest.find('\0');
            if (rest.substr(0, end) == entry) {
                out.push_back(p.pid);
                break;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return false;
    });
    return out;
}

bool group_has_other_live_member(BackgroundJob& job) {
    std::lock_guard lock(job.child_mutex);
    if (!job.child || job.child->pid() <= 1) return false;
    return group_has_live_member_besides(job.child->pid(), job.child->pid());
}

}  // namespace brind::jobs
