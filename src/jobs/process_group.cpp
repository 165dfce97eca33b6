#include "jobs/process_group.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/process_search.hpp"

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
    // The helper stays while anything the job started lives.
    if (job.reaped) return job.reaped->holds_any();
    if (!job.child || job.child->pid() <= 1) return false;
    return group_has_live_member_besides(job.child->pid(), job.child->pid());
}

namespace {

// The folder of this program's own cgroup in the cgroup2 hierarchy, from /proc/self/cgroup
// ("0::/user.slice/...") and where /proc/self/mountinfo says cgroup2 is mounted.
std::optional<std::filesystem::path> own_cgroup_folder() {
    std::string own;
    {
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("0::")) own = line.substr(3);
    }
    if (own.empty() || own.front() != '/') return std::nullopt;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // "36 25 0:30 / /sys/fs/cgroup rw,... - cgroup2 cgroup2 rw"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (fields.size() < 5 && at < dash) {
            const auto end = std::min(line.find(' ', at), dash);
            fields.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        if (fields.size() < 5 || fields[3] != "/" || fields[4].find('\\') != std::string::npos) continue;
        const std::filesystem::path folder = std::filesystem::path(fields[4]) / own.substr(1);
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) return folder;
    }
    return std::nullopt;
}

}  // namespace

namespace {
std::atomic<bool> cgroups_allowed{true};
}  // namespace

void allow_child_cgroups(bool allowed) { cgroups_allowed = allowed; }

std::optional<ChildCgroup> ChildCgroup::make(std::string_view what) {
    if (!cgroups_allowed) return std::nullopt;
    static const std::optional<std::filesystem::path> own = own_cgroup_folder();
    if (!own) return std::nullopt;
    static std::atomic<std::uint64_t> made{0};
    const std::filesystem::path folder =
        *own / ("brindlemarsh-" + std::to_string(::getpid()) + "-" + std::string(what) + "-" +
                std::to_string(made.fetch_add(1) + 1));
    if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
    if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    return ChildCgroup(folder);
}

ChildCgroup::ChildCgroup(ChildCgroup&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

ChildCgroup& ChildCgroup::operator=(ChildCgroup&& other) noexcept {
    if (this != &other) {
        kill_all();
        folder_ = std::move(other.folder_);
        other.folder_.clear();
    }
    return *this;
}

ChildCgroup::~ChildCgroup() { kill_all(); }

std::vector<std::string> ChildCgroup::joining(std::vector<std::string> argv, std::string_view path_variable) const {
    if (folder_.empty() || argv.empty()) return argv;
    // The program is found here, so one that is not there still fails the start as before
    // (left as it is, the spawn reports it), and /bin/sh's own search plays no part.
    if (argv[0].find('/') == std::string::npos) {
        const auto found = process::find_on_path(argv[0], path_variable);
        if (!found) return argv;
        argv[0] = found->string();
    }
    // "0" is the writer itself. Should the write fail, the command still runs, tracked as
    // without a cgroup.
    std::vector<std::string> out = {"/bin/sh", "-c", "echo 0 2>/dev/null >\"$1/cgroup.procs\"; shift; exec \"$@\"", "sh",
                                    folder_.string()};
    out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return out;
}

void ChildCgroup::kill_all() {
    if (folder_.empty()) return;
    const std::filesystem::path procs = folder_ / "cgroup.procs";
    // cgroup.kill (Linux 5.14) kills the whole cgroup at once, forks in flight included; an
    // older kernel gets each listed process, round after round, until none is left.
    const bool killed = [&] {
        std::ofstream kill(folder_ / "cgroup.kill");
        return kill && (kill << "1").flush();
    }();
    for (int round = 0; round < 400; ++round) {
        std::vector<pid_t> members;
        {
            std::ifstream in(procs);
            for (pid_t pid = 0; in >> pid;) members.push_back(pid);
        }
        if (members.empty() && ::rmdir(folder_.c_str()) == 0) break;
        if (!killed)
            for (pid_t pid : members)
                if (pid > 1) ::kill(pid, SIGKILL);
        ::usleep(2500);  // the killed processes are on their way out
    }
    folder_.clear();
}

}  // namespace brind::jobs
