#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/eventually.hpp"
#include "platform/runtime.hpp"

using namespace std::chrono_literals;
namespace proc = brind::process;
using proc::SpawnOptions;

namespace {

const bool k_sigpipe_ignored = (proc::ignore_sigpipe(), true);

SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.argv = {"sh", "-c", std::move(script)};
    return o;
}

proc::RunOutput run_ok(SpawnOptions o, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                       const brind::runtime::CancelFlag* cancel = nullptr) {
    auto r = proc::run(std::move(o), deadline, cancel);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().long_form());
    return r ? *r : proc::RunOutput{};
}

// State letter of a process ('Z' for a zombie), 0 when it does not exist.
char process_state(pid_t pid, pid_t* ppid = nullptr) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (ppid) *ppid = parent;
    return state;
}

// Gone, or a zombie left to whatever reaps orphans here: either way it no longer runs.
bool dead(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    char s = process_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

using brind::testing::eventually;

std::vector<pid_t> our_zombies() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        pid_t parent = 0;
        if (process_state(pid, &parent) == 'Z' && parent == getpid()) out.push_back(pid);
    }
    closedir(d);
    return out;
}

}  // namespace

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        std::optional<int> code, signal;
        const char* text;
    } cases[] = {
        {"exit 0", 0, std::nullopt, "exit status: 0"},
        {"exit 3", 3, std::nullopt, "exit status: 3"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
        {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        auto out = run_ok(sh(c.script));
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.status.to_string(), c.text);
        EXPECT_EQ(out.status.success(), c.code == 0);
        EXPECT_FALSE(out.timed_out || out.cancelled);
    }
}

TEST(Process, CapturesLargeStdoutAndStderrTogether) {
    // Both streams fill at once: reading one to its end before the other would deadlock.
    auto out = run_ok(sh("yes a | head -c 5000000 & yes b | head -c 5000000 >&2; wait"));
    EXPECT_TRUE(out.status.success());
    ASSERT_EQ(out.out.size(), 5'000'000u);
    ASSERT_EQ(out.err.size(), 5'000'000u);
    EXPECT_EQ(out.out.substr(0, 4), "a\na\n");
    EXPECT_EQ(out.err.substr(out.err.size() - 4), "b\nb\n");
}

TEST(Process, OutputBeyondTheCapIsDrainedButNotKept) {
    auto r = proc::run(sh("yes | head -c 1000000; echo done >&2"), std::nullopt, nullptr, 1000);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_EQ(r->err, "done\n");
    EXPECT_TRUE(r->truncated);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, StdinIsNullUnlessWired) {
    EXPECT_EQ(run_ok(sh("wc -c")).out, "0\n");

    std::string input(1 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
    SpawnOptions o;
    o.argv = {"cat"};
    o.in = SpawnOptions::Stdio::pipe;
    auto r = proc::run(o, std::nullopt, nullptr, proc::k_default_max_output_bytes, input);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->out, input);

    // A child that stops reading early is not an error for run().
    auto head = sh("head -c 1");
    head.in = SpawnOptions::Stdio::pipe;
    auto early = proc::run(head, std::nullopt, nullptr, proc::k_default_max_output_bytes, input);
    ASSERT_TRUE(early) << early.error().long_form();
    EXPECT_EQ(early->out, input.substr(0, 1));
}

TEST(Process, ChildPipesCanBeDrivenByHand) {
    SpawnOptions o;
    o.argv = {"cat"};
    o.in = SpawnOptions::Stdio::pipe;
    o.err = SpawnOptions::Stdio::null;
    auto child = proc::spawn(o);
    ASSERT_TRUE(child) << child.error().long_form();
    ASSERT_TRUE((*child)->write_stdin("hello\n"));
    (*child)->close_stdin();
    EXPECT_FALSE((*child)->write_stdin("more"));
    proc::UniqueFd out = (*child)->take_stdout();
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "hello\n");
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ((*child)->wait()->code, 0);  // a second wait gives the same status
}

TEST(Process, GrandchildHoldingThePipeDoesNotHangRun) {
    auto out = run_ok(sh("sleep 30 & echo $!; echo hi"));
    EXPECT_TRUE(out.status.success());
    std::istringstream lines(out.out);
    pid_t grandchild = 0;
    std::string hi;
    lines >> grandchild >> hi;
    EXPECT_EQ(hi, "hi");
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
    auto out = run_ok(sh("sleep 30 & echo $!; sleep 30"), 300ms);
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.status.signal, SIGKILL);
    pid_t grandchild = std::atoi(out.out.c_str());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(eventually([&] { return dead(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST(Process, CancelFromAnotherThreadEndsRun) {
    auto cancel = brind::runtime::make_cancel_token();
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        cancel->raise();
    });
    auto out = run_ok(sh("sleep 30"), std::nullopt, cancel.get());
    raiser.join();
    EXPECT_TRUE(out.cancelled);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);

    // Already raised: the child is killed at once.
    auto again = run_ok(sh("sleep 30"), 60s, cancel.get());
    EXPECT_TRUE(again.cancelled);
}

TEST(Process, WaitUntilReturnsOnDeadlineOrCancelWithoutKilling) {
    auto child = proc::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    auto r = (*child)->wait_until(std::chrono::steady_clock::now() + 20ms, nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    brind::runtime::CancelFlag cancel;
    std::thread raiser([&] {
        std::this_thread::sleep_for(20ms);
        cancel.raise();
    });
    r = (*child)->wait_until(std::nullopt, &cancel);
    raiser.join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(dead((*child)->pid()));

    pid_t pid = (*child)->pid();
    proc::kill_process_group(**child);
    EXPECT_EQ((*child)->wait()->signal, SIGKILL);
    EXPECT_EQ(process_state(pid), 0);
}

TEST(Process, NoZombiesAreLeft) {
    pid_t dropped_pid;
    {
        auto child = proc::spawn(sh("sleep 30"));
        ASSERT_TRUE(child);
        dropped_pid = (*child)->pid();
    }  // dropped while running: killed and reaped
    EXPECT_EQ(process_state(dropped_pid), 0);

    auto detached = proc::spawn(sh("exit 0"));
    ASSERT_TRUE(detached);
    pid_t detached_pid = (*detached)->pid();
    (*detached)->detach();
    detached->reset();
    EXPECT_TRUE(eventually([&] { return process_state(detached_pid) == 0; }));

    run_ok(sh("exit 1"));
    run_ok(sh("sleep 30"), 10ms);
    auto failed = proc::spawn({.argv = {"/nonexistent/program"}});
    EXPECT_FALSE(failed);
    EXPECT_TRUE(our_zombies().empty());
}

TEST(Process, SpawnFailuresAreErrorsNotExitCodes) {
    char dir_template[] = "/tmp/brind-proc-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    std::string dir = dir_template;
    std::string not_exec = dir + "/script";
    std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
    ::chmod(not_exec.c_str(), 0644);

    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> cwd;
        std::string message, cause;
    } cases[] = {
        {{"/nonexistent/program"}, {}, "spawn /nonexistent/program", "No such file or directory (os error 2)"},
        {{"brind-no-such-program-anywhere"}, {}, "spawn brind-no-such-program-anywhere",
         "No such file or directory (os error 2)"},
        {{not_exec}, {}, "spawn " + not_exec, "Permission denied (os error 13)"},
        {{"true"}, dir + "/missing", "spawn true", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        auto r = proc::run(o, std::nullopt, nullptr);
        ASSERT_FALSE(r) << c.message << " ran with " << r->status.to_string();
        EXPECT_EQ(r.error().message(), c.message);
        ASSERT_TRUE(r.error().cause());
        EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
    std::filesystem::remove_all(dir);
}

// Started without waiting for the exec, a child that cannot become its program is still seen
// to fail, by its exit, and one that can runs as ever.
TEST(Process, WithoutTheExecWaitAFailedStartIsAFailedExit) {
    char dir_template[] = "/tmp/brind-proc-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    const std::string dir = dir_template;
    const std::string garbage = dir + "/garbage";
    std::ofstream(garbage) << "neither an ELF file nor a script\n";
    ::chmod(garbage.c_str(), 0755);

    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> cwd;
        bool success;
    } cases[] = {
        {{garbage}, {}, false},              // execve answers ENOEXEC
        {{"true"}, dir + "/missing", false},  // chdir fails before the exec
        {{"true"}, {}, true},
        {{"false"}, {}, false},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        o.out = o.err = SpawnOptions::Stdio::null;
        o.wait_for_exec = false;
        auto child = proc::spawn(o);
        ASSERT_TRUE(child) << c.argv[0] << ": " << child.error().long_form();
        auto status = (*child)->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->success(), c.success) << c.argv[0] << " ended with " << status->to_string();
    }
    SpawnOptions waited;
    waited.argv = {garbage};
    EXPECT_FALSE(proc::spawn(waited)) << "the default still waits for the exec";
    std::filesystem::remove_all(dir);
}

TEST(Process, DescriptorsAreNotInherited) {
    // Deliberately without close-on-exec, and far from the low numbers ls itself uses.
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = ::fcntl(null_fd, F_DUPFD, 100);
    ::close(null_fd);
    ASSERT_GE(leaked, 100);
    SpawnOptions o;
    o.argv = {"ls", "/proc/self/fd"};
    auto out = run_ok(o);
    ::close(leaked);
    std::set<std::string> fds;
    std::istringstream lines(out.out);
    for (std::string fd; lines >> fd;) fds.insert(fd);
    // 0-2, and the descriptor ls itself opened to list the folder.
    EXPECT_FALSE(fds.count(std::to_string(leaked)));
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << "inherited descriptor " << fd;
}

TEST(Process, EnvironmentFolderGroupAndSignals) {
    SpawnOptions env;
    env.argv = {"env"};
    env.clear_env = true;
    env.env_set = {{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(run_ok(env).out, "A=1\nB=two words\n");

    ::setenv("BRIND_TEST_REMOVED", "x", 1);
    ::setenv("BRIND_TEST_KEPT", "y", 1);
    auto removed = sh("echo \"[$BRIND_TEST_REMOVED][$BRIND_TEST_KEPT][$BRIND_TEST_SET]\"");
    removed.env_remove = {"BRIND_TEST_REMOVED"};
    removed.env_set = {{"BRIND_TEST_SET", "z"}};
    EXPECT_EQ(run_ok(removed).out, "[][y][z]\n");

    SpawnOptions pwd;
    pwd.argv = {"pwd"};
    pwd.cwd = "/";
    EXPECT_EQ(run_ok(pwd).out, "/\n");

    // Own process group by default, ours when asked; SIGPIPE back to its default.
    auto group = run_ok(sh("echo $$ $(ps -o pgid= -p $$) && grep SigIgn /proc/self/status"));
    std::istringstream g(group.out);
    long pid = 0, pgid = 0;
    std::string label, mask;
    g >> pid >> pgid >> label >> mask;
    EXPECT_EQ(pid, pgid);
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;

    auto shared = sh("ps -o pgid= -p $$");
    shared.new_process_group = false;
    EXPECT_EQ(std::atol(run_ok(shared).out.c_str()), static_cast<long>(getpgrp()));
}

TEST(Process, ChildrenMarkedForExitAreEndedWithTheirGroup) {
    SpawnOptions marked;
    marked.argv = {"sh", "-c", "sleep 60 & echo $!; wait"};
    marked.end_at_exit = true;
    auto a = proc::spawn(marked);
    ASSERT_TRUE(a) << a.error().long_form();
    SpawnOptions unmarked;
    unmarked.argv = {"sleep", "60"};
    auto b = proc::spawn(unmarked);
    ASSERT_TRUE(b);

    // The grandchild's pid, as the shell printed it.
    proc::UniqueFd out = (*a)->take_stdout();
    std::string line;
    char c;
    while (read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    pid_t grandchild = std::stoi(line);

    proc::end_children_at_exit();
    auto status = (*a)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
    auto still = (*b)->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "a child not marked for exit was ended";
}
