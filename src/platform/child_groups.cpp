#include "platform/child_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/temp_files.hpp"

namespace brind::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_groups_suffix = ".groups";

// The thread every bounded child is forked from. Immortal: it waits for work until the
// program ends, and the program's end is what its children's death signal is for.
struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool started = false;
};
Spawner& spawner() {
    static auto* s = new Spawner;
    return *s;
}

void serve(Spawner& s) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return !s.tasks.empty(); });
            task = std::move(s.tasks.front());
            s.tasks.pop_front();
        }
        task();
    }
}

struct Journal {
    std::mutex mutex;
    UniqueFd fd;
    std::string run_id = files::random_hex(16);
};
Journal& journal() {
    static auto* j = new Journal;
    return *j;
}

bool write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_small_file(const std::string& path) {
    std::string text;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The process group in /proc/PID/stat, or 0.
pid_t group_of(const std::string& pid) {
    const std::string stat = read_small_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return 0;
    return state == 'Z' || state == 'X' ? 0 : static_cast<pid_t>(pgrp);
}

// Kills the processes of `groups` whose environment holds `mark`; the number killed.
std::size_t end_marked(const std::set<pid_t>& groups, const std::string& mark) {
    std::size_t ended = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string pid = entry->d_name;
        if (!groups.contains(group_of(pid))) continue;
        const std::string environ = std::string(1, '\0') + read_small_file("/proc/" + pid + "/environ");
        if (environ.find(mark) == std::string::npos) continue;
        if (::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) == 0) ++ended;
    }
    ::closedir(proc);
    return ended;
}

}  // namespace

Result<std::unique_ptr<Child>> spawn_bounded(SpawnOptions options) {
    Journal& j = journal();
    options.kill_on_parent_death = true;
    if (options.terminal < 0) options.new_process_group = true;
    options.env_set.emplace_back(std::string(k_run_id_var), j.run_id);

    using Spawned = Result<std::unique_ptr<Child>>;
    auto task = std::make_shared<std::packaged_task<Spawned()>>([&options] { return spawn(std::move(options)); });
    std::future<Spawned> result = task->get_future();
    Spawner& s = spawner();
    {
        std::lock_guard lock(s.mutex);
        if (!s.started) {
            try {
                std::thread([&s] { serve(s); }).detach();
            } catch (const std::system_error& e) {
                return fail(std::string("the thread that starts children could not start: ") + e.what());
            }
            s.started = true;
        }
        s.tasks.emplace_back([task] { (*task)(); });
    }
    s.wake.notify_one();
    Spawned spawned = result.get();
    if (spawned) {
        std::lock_guard lock(j.mutex);
        if (j.fd) (void)write_whole(j.fd.get(), std::to_string((*spawned)->pid()) + "\n");
    }
    return spawned;
}

Result<void> open_group_journal(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create " + folder.string(), errno));
    Journal& j = journal();
    const fs::path path = folder / (j.run_id + std::string(k_groups_suffix));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error("open " + path.string(), errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(os_error("lock " + path.string(), errno));
    std::lock_guard lock(j.mutex);
    j.fd = std::move(fd);
    return {};
}

std::size_t end_journaled_groups(const fs::path& folder) {
    std::size_t ended = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!name.ends_with(k_groups_suffix)) continue;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its run still lives
        std::set<pid_t> groups;
        std::string text = read_small_file(path.string());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.size() < 11 && line.find_first_not_of("0123456789") == std::string::npos)
                if (const long pgid = std::stol(line); pgid > 1) groups.insert(static_cast<pid_t>(pgid));
        }
        const std::string run_id = name.substr(0, name.size() - k_groups_suffix.size());
        if (!groups.empty() && !run_id.empty())
            ended += end_marked(groups, std::string("\0", 1) + std::string(k_run_id_var) + "=" + run_id + std::string("\0", 1));
        ::unlink(path.c_str());
    }
    return ended;
}

}  // namespace brind::process
