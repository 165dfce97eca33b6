// Background jobs with real login shells (bash and dash) and, for the waits, a manual clock.

#include "jobs/background_jobs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "fixtures/scoped_manual_clock.hpp"
#include "job_fixture.hpp"

namespace brind::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testing_support;
using brind::testing::eventually;

class Jobs : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { adopt_orphans(); }
    void SetUp() override {
        env_.set("SHELL", GetParam().c_str());
        env_.set("HOME", home_.path().c_str());  // no profile of the machine's user
        reset_background_jobs_for_tests();
    }
    void TearDown() override {
        allow_child_cgroups(true);
        reset_background_jobs_for_tests();
        end_own_children();
    }

    json start(const std::string& command, std::optional<std::string> wait_for = std::nullopt,
               std::optional<std::uint64_t> wait_seconds = 0) {
        auto reply = spawn_background_command(folder_.path(), command, wait_for, wait_seconds, stop_, 7);
        EXPECT_TRUE(reply) << reply.error().long_form();
        return reply ? *reply : json();
    }
    std::string start_error(const std::string& command) {
        auto reply = spawn_background_command(folder_.path(), command, std::nullopt, 0, stop_, 7);
        EXPECT_FALSE(reply);
        return reply ? std::string() : reply.error().message();
    }
    // The number a command printed as "{tag}:{n}" once it shows in the job's output.
    pid_t printed_pid(const std::string& id, const std::string& tag) {
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            auto job = find_background_job(id);
            if (!job) return false;
            std::lock_guard lock((*job)->output->mutex);
            seen = (*job)->output->text;
            return seen.find(tag + ":") != std::string::npos && seen.find('\n', seen.find(tag + ":")) != std::string::npos;
        }));
        return std::stoi(seen.substr(seen.find(tag + ":") + tag.size() + 1));
    }
    pid_t leader_of(const std::string& id) {
        auto job = find_background_job(id);
        std::lock_guard lock((*job)->child_mutex);
        return (*job)->child ? (*job)->child->pid() : (*job)->reaped->pid();
    }
    bool ended(const std::string& id) {
        return eventually([&] { return poll_job_exit(**find_background_job(id)).ended; });
    }

    brind::testing::ScopedEnv env_;
    brind::testing::TempDir home_{"brind-jobs-home"};
    brind::testing::TempDir folder_{"brind-jobs"};
    runtime::CancelToken stop_ = runtime::make_cancel_token();
};

TEST_P(Jobs, IdsCountStartedJobsOnly) {
    EXPECT_EQ(start("true")["id"], "job1");
    auto failed = spawn_background_command(folder_.path() / "missing", "true", std::nullopt, 0, stop_, 7);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "spawn background command");
    EXPECT_EQ(start("true")["id"], "job2");
}

TEST_P(Jobs, TheLimitListsEveryIdInByteOrder) {
    for (int i = 1; i <= 8; ++i) start("sleep 300");
    ASSERT_TRUE(stop_background_command("job1"));
    ASSERT_TRUE(stop_background_command("job3"));
    start("sleep 300");
    start("sleep 300");
    EXPECT_EQ(start_error("true"),
              "8 background commands are already running ([\"job10\", \"job2\", \"job4\", \"job5\", \"job6\", "
              "\"job7\", \"job8\", \"job9\"]); stop one with command_stop before starting another");
    ASSERT_TRUE(stop_background_command("job2"));
    EXPECT_EQ(start("true")["id"], "job11");
}

TEST_P(Jobs, StartWaits) {
    struct Case {
        std::optional<std::string> wait_for;
        std::optional<std::uint64_t> wait_seconds;
        std::chrono::seconds waited;
        bool has_saw_text;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 3s, false}, {"never", std::nullopt, 60s, true}, {"", std::nullopt, 60s, false},
        {std::nullopt, 1000, 240s, false},       {std::nullopt, 0, 0s, false},
    };
    for (const Case& c : cases) {
        brind::testing::ScopedManualClock clock;
        const json reply = start("sleep 300", c.wait_for, c.wait_seconds);
        EXPECT_GE(clock.slept(), c.waited);
        EXPECT_LE(clock.slept(), c.waited + k_wait_poll);
        EXPECT_EQ(reply.contains("sawText"), c.has_saw_text) << reply.dump();
        EXPECT_TRUE(reply["running"].get<bool>());
        EXPECT_EQ(reply.contains("hint"), c.has_saw_text);
        ASSERT_TRUE(stop_background_command(reply["id"].get<std::string>()));
    }
}

TEST_P(Jobs, WaitForTextOutcomes) {
    const json seen = start("echo Server READY; sleep 300", "ready", std::nullopt);
    EXPECT_EQ(seen["sawText"], true);
    EXPECT_FALSE(seen.contains("hint"));
    EXPECT_EQ(seen["running"], true);

    const json ended_first = start("echo done", "never", std::nullopt);
    EXPECT_EQ(ended_first["sawText"], false);
    EXPECT_EQ(ended_first["running"], false);
    EXPECT_EQ(ended_first["exitCode"], 0);
    EXPECT_FALSE(ended_first.contains("hint"));

    brind::testing::ScopedManualClock clock;
    const json not_yet = start("sleep 300", "Listening", 5);
    EXPECT_EQ(not_yet["sawText"], false);
    EXPECT_EQ(not_yet["hint"],
              "\"Listening\" has not appeared yet; it is still running. Carry on with other work and read it again "
              "with command_output id \"job3\" later.");
}

TEST_P(Jobs, ExitCodes) {
    start("exit 3");
    start("kill -9 $$");
    ASSERT_TRUE(ended("job1"));
    ASSERT_TRUE(ended("job2"));
    EXPECT_EQ((*read_background_output("job1", std::nullopt, 0, stop_))["exitCode"], 3);
    EXPECT_EQ((*read_background_output("job2", std::nullopt, 0, stop_))["exitCode"], -1);
}

TEST_P(Jobs, ReadWaits) {
    struct Case {
        std::optional<std::chrono::seconds> gap;  // since a first read with waitSeconds 0; none: no first read
        std::optional<std::uint64_t> wait_seconds;
        std::chrono::seconds waited;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 60s}, {std::nullopt, 500, 240s}, {std::nullopt, 0, 0s},
        {5s, 0, 45s},                      {19s, 0, 45s},             {20s, 0, 0s},
        {30s, 0, 0s},                      {5s, 100, 100s},
    };
    for (const Case& c : cases) {
        const std::string id = start("sleep 300")["id"];
        brind::testing::ScopedManualClock clock;
        if (c.gap) {
            ASSERT_TRUE(read_background_output(id, std::nullopt, 0, stop_));
            EXPECT_EQ(clock.slept(), 0ms);
            clock.advance(*c.gap);
        }
        const json reply = *read_background_output(" " + id + " ", std::nullopt, c.wait_seconds, stop_);
        EXPECT_EQ(reply["id"], " " + id + " ");
        EXPECT_GE(clock.slept(), c.waited) << id;
        EXPECT_LE(clock.slept(), c.waited + k_wait_poll) << id;
        ASSERT_TRUE(stop_background_command(id));
    }
}

TEST_P(Jobs, TheProviderKeysStayWithTheProgram) {
    env_.set("OPENAI_API_KEY", "sk-users-key");
    env_.set("ANTHROPIC_API_KEY", "sk-ant-users-key");
    env_.set("BRIND_JOBS_OTHER", "kept");
    start("env; echo end-of-env");
    ASSERT_TRUE(ended("job1"));
    // The output's reader may still be taking the last lines when the program has ended.
    auto job = find_background_job("job1");
    const auto output = [&] {
        std::lock_guard lock((*job)->output->mutex);
        return (*job)->output->text;
    };
    EXPECT_TRUE(eventually([&] { return output().find("end-of-env") != std::string::npos; }));
    const std::string shown = output();
    EXPECT_NE(shown.find("BRIND_JOBS_OTHER=kept"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("OPENAI_API_KEY"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ANTHROPIC_API_KEY"), std::string::npos) << shown;
}

TEST_P(Jobs, AStoppedRunEndsTheWaitEarly) {
    start("sleep 300");
    brind::testing::ScopedManualClock clock;
    stop_->raise();
    ASSERT_TRUE(read_background_output("job1", std::nullopt, 200, stop_));
    EXPECT_LT(clock.slept(), 1s);
}

TEST_P(Jobs, AReadOfAnEndedJobReturnsAtOnce) {
    start("echo out");
    ASSERT_TRUE(ended("job1"));
    brind::testing::ScopedManualClock clock;
    const json reply = *read_background_output("job1", "anything", 100, stop_);
    EXPECT_EQ(clock.slept(), 0ms);
    EXPECT_EQ(reply["running"], false);
    EXPECT_EQ(reply["exitCode"], 0);
    EXPECT_FALSE(reply.contains("sawText"));
}

TEST_P(Jobs, UnknownIdsNameTheIdAsPassed) {
    auto none = read_background_output(" job9 ", std::nullopt, 0, stop_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no background command \" job9 \"; the ones there are: []");
    for (int i = 0; i < 3; ++i) start("true");
    auto three = stop_background_command("jobX");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message(),
              "no background command \"jobX\"; the ones there are: [\"job1\", \"job2\", \"job3\"]");
}

TEST_P(Jobs, ALongOutputShowsItsLastCharactersOnce) {
    start("head -c 9000 /dev/zero | tr '\\0' a; echo; echo end:0");
    ASSERT_TRUE(ended("job1"));
    printed_pid("job1", "end");  // every byte has been read
    const json first = *read_background_output("job1", std::nullopt, 0, stop_);
    EXPECT_EQ(first["note"], k_lost_output_note);
    EXPECT_EQ(first["output"].get<std::string>().size(), k_reply_output_chars);
    const json second = *read_background_output("job1", std::nullopt, 0, stop_);
    EXPECT_EQ(second["output"], "");
    EXPECT_FALSE(second.contains("note"));
}

TEST_P(Jobs, EndedJobsArePrunedTenMinutesAfterTheirStart) {
    brind::testing::ScopedManualClock clock;
    start("true");
    ASSERT_TRUE(ended("job1"));
    clock.advance(9min);
    start("true");
    EXPECT_TRUE(find_background_job("job1"));
    clock.advance(1min);
    start("true");
    EXPECT_FALSE(find_background_job("job1"));
    EXPECT_TRUE(find_background_job("job2"));
}

TEST_P(Jobs, StoppingAServerEndsItsChildrenAndReapsEverything) {
    start("sleep 300 & echo a:$!; sleep 300 & echo b:$!; echo up; wait");
    const pid_t a = printed_pid("job1", "a"), b = printed_pid("job1", "b");
    const pid_t leader = leader_of("job1");
    const json reply = *stop_background_command("job1");
    EXPECT_EQ(reply["stopped"], true);
    EXPECT_NE(reply["output"].get<std::string>().find("a:"), std::string::npos);
    EXPECT_TRUE(reaped_dead(a));
    EXPECT_TRUE(reaped_dead(b));
    EXPECT_TRUE(group_gone(leader));
    auto again = stop_background_command("job1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no background command \"job1\"; the ones there are: []");
}

TEST_P(Jobs, AShellThatLeftAProcessBehindIsStillEndedWithItsGroup) {
    start("sleep 300 & echo bg:$!");
    const pid_t bg = printed_pid("job1", "bg");
    const pid_t leader = leader_of("job1");
    ASSERT_TRUE(ended("job1"));
    // Listed for the run's end while its group still lives, though the shell is gone.
    const auto listed = running_jobs_of_run(7);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "job1");
    EXPECT_TRUE(running_jobs_of_run(8).empty());
    const json reply = *stop_background_command("job1");
    EXPECT_EQ(reply["stopped"], false);
    EXPECT_TRUE(reaped_dead(bg));
    EXPECT_TRUE(group_gone(leader));
}

TEST_P(Jobs, TheRunEndAndTheExitEndGroups) {
    start("sleep 300 & echo bg:$!");
    start("sleep 300");
    const pid_t bg = printed_pid("job1", "bg");
    const pid_t first = leader_of("job1"), second = leader_of("job2");
    end_background_job("job1");
    EXPECT_FALSE(find_background_job("job1"));
    EXPECT_TRUE(reaped_dead(bg));
    EXPECT_TRUE(group_gone(first));
    end_all_background_jobs();
    EXPECT_FALSE(find_background_job("job2"));
    EXPECT_TRUE(group_gone(second));
}

// A process that left the job's group and session, with or without the job's environment,
// still goes with the job: while the job's shell runs (stop), after it ended (stop), and at the
// run's end and the program's exit; in a cgroup of the job's own and, where none can be had,
// under the job's reaping helper.
TEST_P(Jobs, WhatLeftTheGroupGoesWithTheJob) {
    for (const bool cgroups : {true, false}) {
        SCOPED_TRACE(cgroups ? "cgroup" : "reaping helper");
        allow_child_cgroups(cgroups);
        reset_background_jobs_for_tests();
        start("setsid sleep 300 & echo s:$!; env -i setsid sleep 300 & echo e:$!; sleep 300");
        start("setsid sleep 300 & echo s:$!; env -i setsid sleep 300 & echo e:$!");
        start("setsid sleep 300 & echo s:$!; env -i setsid sleep 300 & echo e:$!; sleep 300");
        start("setsid sleep 300 & echo s:$!; env -i setsid sleep 300 & echo e:$!; sleep 300");
        std::vector<pid_t> left;
        for (int i = 0; i < 4; ++i)
            for (const char* tag : {"s", "e"}) left.push_back(printed_pid("job" + std::to_string(i + 1), tag));
        ASSERT_TRUE(ended("job2"));
        EXPECT_EQ((*stop_background_command("job1"))["stopped"], true);
        EXPECT_EQ((*stop_background_command("job2"))["stopped"], false);
        end_background_job("job3");
        end_all_background_jobs();
        for (pid_t pid : left) EXPECT_TRUE(reaped_dead(pid)) << pid;
    }
    allow_child_cgroups(true);
}

// A program that dies without its exit steps still takes what its jobs left with it, under
// the reaping helpers: each ends all it holds once the program is gone. The program is a
// forked copy of this test, so the test lives on to look.
TEST_P(Jobs, TheHelperEndsWhatItHoldsWhenTheProgramDies) {
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(ids[0]);
        ::alarm(20);  // a copy that hangs ends, and so does the wait for its report
        allow_child_cgroups(false);
        const std::string left = "env -i setsid sleep 300 & echo e:$!; setsid sleep 300 & echo s:$!; sleep 300";
        (void)spawn_background_command(folder_.path(), left, std::string("s:"), 60, stop_, 7);
        for (const char* tag : {"e", "s"}) {
            const pid_t pid = printed_pid("job1", tag);
            (void)!::write(ids[1], &pid, sizeof pid);
        }
        ::kill(::getpid(), SIGKILL);
    }
    ::close(ids[1]);
    std::vector<pid_t> left;
    for (pid_t pid = 0; ::read(ids[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);) left.push_back(pid);
    ::close(ids[0]);
    ASSERT_EQ(left.size(), 2u);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    for (pid_t pid : left) EXPECT_TRUE(reaped_dead(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Job, Jobs, ::testing::Values("/bin/bash", "/bin/dash"), shell_name);

}  // namespace
}  // namespace brind::jobs
