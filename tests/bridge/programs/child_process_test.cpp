// Agent children as the bridge starts them: group leaders without a surrounding agent's
// session variables, written to one JSON line at a time, and ended with their whole group.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/group_checks.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/child_groups.hpp"
#include "platform/process_lines.hpp"

namespace brind::bridge {
namespace {

namespace proc = brind::process;

const bool k_sigpipe_ignored_here = (proc::ignore_sigpipe(), true);

using testing_groups::group_alive;
using testing_groups::proc_state;

TEST(AgentChild, StartsAsGroupLeaderWithoutTheSessionVariables) {
    testing::ScopedEnv env;
    for (std::string_view name : k_removed_agent_vars) env.set(std::string(name).c_str(), "outer");
    env.set("BRIND_KEPT", "kept");
    auto command = scrub_agent_env("sh", {"-c", "env; ps -o pgid= -p $$"});
    ASSERT_EQ(command.env_remove.size(), 12u);
    auto out = proc::run(command, std::chrono::seconds(20), nullptr);
    ASSERT_TRUE(out) << out.error().long_form();
    EXPECT_EQ(out->out.find("CLAUDE"), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("BRIND_KEPT=kept"), std::string::npos);
    EXPECT_NE(std::atol(out->out.substr(out->out.rfind('\n', out->out.size() - 2)).c_str()),
              static_cast<long>(::getpgrp()));
}

TEST(AgentChild, GroupKillEndsAGrandchildHoldingThePipe) {
    auto command = scrub_agent_env("sh", {"-c", "sleep 60 & echo $!; exec sleep 60"});
    auto child = proc::spawn(command);
    ASSERT_TRUE(child) << child.error().long_form();
    proc::LineReader out((*child)->take_stdout());
    const pid_t grandchild = std::atoi(out.read_line_capped(64).text.c_str());
    ASSERT_GT(grandchild, 1);
    const pid_t group = (*child)->pid();
    EXPECT_TRUE(group_alive(group));

    proc::kill_process_group(**child);
    EXPECT_EQ(proc_state(group), 0) << "the leader is reaped";
    EXPECT_TRUE(testing::eventually([&] { return !group_alive(group); }));
    // The grandchild held the pipe: its end is the end of the stream.
    EXPECT_EQ(out.read_line_capped(64).kind, proc::LineRead::Kind::end);
}

TEST(AgentChild, PeekedExitLeavesTheChildUnreapedUntilTheReap) {
    auto command = scrub_agent_env("sh", {"-c", "exit 3"});
    command.out = proc::SpawnOptions::Stdio::null;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child);
    const pid_t pid = (*child)->pid();
    std::optional<proc::ExitStatus> seen;
    ASSERT_TRUE(testing::eventually([&] { return (seen = proc::peek_exit(**child)).has_value(); }));
    EXPECT_EQ(seen->code, 3);
    EXPECT_EQ(proc_state(pid), 'Z') << "a liveness test must not reap";
    EXPECT_EQ(proc::peek_exit(**child)->code, 3);
    EXPECT_EQ(proc::wait_exit_unreaped(**child, std::chrono::steady_clock::now())->code, 3);
    EXPECT_EQ(proc_state(pid), 'Z');
    proc::kill_process_group(**child);
    EXPECT_EQ(proc_state(pid), 0);
    EXPECT_EQ(proc::peek_exit(**child)->code, 3) << "the reaped status is kept";
}

TEST(AgentChild, ConcurrentJsonLinesNeverInterleave) {
    testing::TempDir dir;
    const std::string report = (dir.path() / "report").string();
    auto command = scrub_agent_env(BRIND_JSON_LINES_CHECK, {report});
    command.in = proc::SpawnOptions::Stdio::pipe;
    command.out = proc::SpawnOptions::Stdio::null;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child) << child.error().long_form();
    auto slot = std::make_shared<proc::StdinSlot>((*child)->take_stdin());

    constexpr int k_threads = 50, k_lines = 10;
    std::vector<std::thread> writers;
    for (int t = 0; t < k_threads; ++t) {
        writers.emplace_back([slot, t] {
            // Lines far above the pipe's atomic-write size, so unlocked writes could mix.
            const std::string filler(6000 + t * 37, static_cast<char>('a' + t % 26));
            for (int i = 0; i < k_lines; ++i)
                proc::send_json_line(*slot, nlohmann::json{{"thread", t}, {"line", i}, {"text", filler}});
        });
    }
    for (auto& w : writers) w.join();
    slot->close();
    auto status = (*child)->wait();
    ASSERT_TRUE(status && status->success());
    std::ifstream in(report);
    int good = -1, bad = -1;
    in >> good >> bad;
    EXPECT_EQ(good, k_threads * k_lines);
    EXPECT_EQ(bad, 0);
}

// The holder side of the next case: this test program run again with BRIND_BOUNDED_HOLDER
// set to a folder. It keeps its group journal there, starts an agent that sleeps and leaves a
// grandchild asleep in its group, from a thread that ends at once (as a turn's thread does),
// says the group on its standard output, and waits to be killed.
void hold_an_agent(const char* folder) {
    ASSERT_TRUE(proc::open_group_journal(folder));
    pid_t group = 0;
    std::thread([&] {
        auto command = scrub_agent_env("sh", {"-c", "sleep 300 & exec sleep 300"});
        command.out = command.err = proc::SpawnOptions::Stdio::null;
        auto child = proc::spawn_bounded(std::move(command));
        if (!child) return;
        group = (*child)->pid();
        (*child)->detach();
    }).join();
    std::printf("group %d\n", static_cast<int>(group));
    std::fflush(stdout);
    for (;;) ::pause();
}

// A program killed with SIGKILL while an agent runs: the agent's death signal ends it even
// though the thread that started it is long gone, and the next start ends what is left of its
// group (a grandchild the signal does not reach), and only that.
TEST(AgentChild, AKilledProgramsAgentEndsAndTheNextStartEndsItsGroup) {
    if (const char* folder = std::getenv("BRIND_BOUNDED_HOLDER")) return hold_an_agent(folder);
    testing::TempDir dir;
    const std::string journals = (dir.path() / "journals").string();
    proc::SpawnOptions holder;
    holder.argv = {"/proc/self/exe", "--gtest_filter=AgentChild.AKilledProgramsAgentEndsAndTheNextStartEndsItsGroup"};
    holder.argv[0] = std::filesystem::read_symlink("/proc/self/exe").string();
    holder.env_set = {{"BRIND_BOUNDED_HOLDER", journals}};
    holder.err = proc::SpawnOptions::Stdio::null;
    auto started = proc::spawn(std::move(holder));
    ASSERT_TRUE(started) << started.error().long_form();
    proc::Child& program = **started;
    proc::LineReader lines(program.take_stdout());
    pid_t group = 0;
    for (;;) {
        proc::LineRead line = lines.read_line_capped(4096);
        ASSERT_TRUE(line.is_line()) << "the holder ended before it said its agent's group";
        if (std::sscanf(line.text.c_str(), "group %d", &group) == 1) break;
    }
    ASSERT_GT(group, 1);
    ASSERT_TRUE(group_alive(group));
    // A stranger in a group of its own, not in the journal, stays.
    auto stranger = proc::spawn(proc::SpawnOptions{.argv = {"sleep", "300"}});
    ASSERT_TRUE(stranger);

    ::kill(program.pid(), SIGKILL);
    (void)program.wait();
    EXPECT_TRUE(testing::eventually([&] { return proc_state(group) == 0 || proc_state(group) == 'Z'; },
                                    std::chrono::seconds(20)))
        << "the agent outlived the program";
    EXPECT_TRUE(group_alive(group)) << "the grandchild was expected to be left for the next start";
    EXPECT_GE(proc::end_journaled_groups(journals), 1u);
    EXPECT_TRUE(testing::eventually([&] { return !group_alive(group); }, std::chrono::seconds(20)));
    EXPECT_TRUE(group_alive((*stranger)->pid()));
    EXPECT_EQ(proc::end_journaled_groups(journals), 0u) << "the journal went with its groups";
    proc::kill_process_group(**stranger);
}

}  // namespace
}  // namespace brind::bridge
