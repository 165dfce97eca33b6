// Terminals with real bash and dash programs on our pseudo-terminals.

#include "jobs/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <vector>
#include <thread>

#include "job_fixture.hpp"
#include "terminal_fixture.hpp"

namespace brind::jobs {
namespace {

using namespace testing_support;
using brind::testing::eventually;

class Term : public TerminalTest {
protected:
    static void SetUpTestSuite() { adopt_orphans(); }
    void TearDown() override {
        allow_child_cgroups(true);
        TerminalTest::TearDown();
    }
};

TEST_P(Term, IdsCountOpenedTerminalsAndEachEndsWithOneExit) {
    const std::uint32_t first = open_devin(), second = open_devin(), third = open_devin();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 3u);
    auto unknown = open({.kind = "Devin"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown terminal: Devin");
    const pid_t pid = pid_of(second);
    term_close(second);
    term_close(second);
    EXPECT_TRUE(events_.exited(second));
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(open_devin(), 4u);
    // A program that ends by itself leaves the table and is announced once, as a bare id.
    ASSERT_TRUE(term_write(first, "exit\r"));
    EXPECT_TRUE(events_.exited(first));
    EXPECT_EQ(term_write(first, "x").error().message(), k_terminal_closed_text);
    close_all_terminals();
    EXPECT_TRUE(events_.exited(third));
    EXPECT_TRUE(events_.exited(4));
    for (std::uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(events_.exits(id), 1) << id;
    EXPECT_EQ(open_terminal_count(), 0u);
}

TEST_P(Term, TwelveOpensAtOnceNeverMakeMoreThanSix) {
    std::atomic<int> opened{0}, refused{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            auto id = open({.kind = "devin"});
            int n = static_cast<int>(open_terminal_count());
            for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
            }
            if (id) ++opened;
            else if (id.error().message() == commands::k_too_many_terminals_text) ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened, 6);
    EXPECT_EQ(refused, 6);
    EXPECT_LE(most, 6);
    term_close(1);
    EXPECT_TRUE(events_.exited(1));
    EXPECT_TRUE(open({.kind = "devin"}));
}

TEST_P(Term, SizesAreClampedAtOpenAndResize) {
    const std::uint32_t id = open_devin(4, 1);
    ASSERT_TRUE(term_write(id, "size\r"));
    EXPECT_TRUE(events_.shows(id, "2 10"));
    struct Case {
        std::uint16_t cols, rows;
        std::string shown;
    };
    const Case cases[] = {{1000, 999, "300 500"}, {5, 1, "2 10"}, {132, 43, "43 132"}};
    for (const Case& c : cases) {
        ASSERT_TRUE(term_resize(id, c.cols, c.rows));
        ASSERT_TRUE(term_write(id, "size\r"));
        EXPECT_TRUE(events_.shows(id, "\n" + c.shown)) << c.shown;
    }
    EXPECT_EQ(term_resize(99, 80, 24).error().message(), k_terminal_closed_text);
}

TEST_P(Term, PasteLimitCountsBytes) {
    install_devin("#!" + GetParam() + "\nstty raw -echo; echo ready; exec cat > /dev/null\n");
    const std::uint32_t id = open_devin();
    EXPECT_TRUE(term_write(id, std::string(65'536, 'a')));
    std::string euros;
    for (int i = 0; i < 30'000; ++i) euros += "\xE2\x82\xAC";
    const std::pair<std::uint32_t, std::string> refused[] = {{id, std::string(65'537, 'a')}, {id, euros},
                                                             {999, std::string(65'537, 'a')}};
    for (const auto& [target, data] : refused) EXPECT_EQ(term_write(target, data).error().message(), k_paste_too_large_text);
    EXPECT_EQ(term_write(999, "x").error().message(), k_terminal_closed_text);
}

TEST_P(Term, ACharacterSplitBetweenReadsArrivesWhole) {
    install_devin("#!" + GetParam() +
                  "\nstty -echo; echo ready; read -r x; printf 'a\\342\\202'; read -r x; printf '\\254b\\n'; read -r x\n");
    const std::uint32_t id = open_devin();
    ASSERT_TRUE(term_write(id, "\r"));
    // The first bytes of the character alone make no event.
    ASSERT_TRUE(events_.shows(id, "\na"));
    ASSERT_TRUE(term_write(id, "\r"));
    EXPECT_TRUE(events_.shows(id, "\xE2\x82\xAC" "b"));
    for (const std::string& piece : events_.pieces(id)) EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_P(Term, AProgramThatNeverReadsFailsTheWriteWhileAnotherAnswers) {
    const std::uint32_t answering = open_devin();
    install_devin("#!" + GetParam() + "\nstty -icanon -echo; echo ready; exec sleep 300\n");
    const std::uint32_t mute = open_devin();
    std::atomic<bool> failed{false};
    std::thread flood([&] {
        for (int i = 0; i < 50 && !failed; ++i) {
            auto written = term_write(mute, std::string(65'536, 'x'));
            if (!written) {
                EXPECT_EQ(written.error().message(), k_not_reading_text);
                failed = true;
            }
        }
    });
    ASSERT_TRUE(term_write(answering, "still here\r"));
    EXPECT_TRUE(events_.shows(answering, "got:still here"));
    flood.join();
    EXPECT_TRUE(failed);
    // Closing never waits for a write.
    term_close(mute);
    EXPECT_TRUE(events_.exited(mute));
}

TEST_P(Term, ClosingEndsWhatTheProgramStarted) {
    install_devin("#!" + GetParam() + "\nsleep 300 & echo \"bg:$!\"; echo \"pid:$$\"; echo ready; read -r x\n");
    const std::uint32_t id = open_devin();
    const std::string s = events_.screen(id);
    const pid_t bg = std::stoi(s.substr(s.find("bg:") + 3));
    const pid_t pid = pid_of(id);
    term_close(id);
    EXPECT_TRUE(events_.exited(id));
    EXPECT_TRUE(reaped_dead(bg));
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(events_.exits(id), 1);
}

// A program killed outright while its terminal opens: what it started, even what ignores the
// hang-up and still holds the terminal, goes with it, and the next terminal opens as usual.
TEST_P(Term, AKilledProgramLeavesNothingAndTheNextOpenWorks) {
    install_devin("#!" + GetParam() + "\n(trap '' HUP; exec sleep 300) & echo \"bg:$!\"; echo \"pid:$$\"; echo ready; read -r x\n");
    const std::uint32_t id = open_devin();
    const std::string s = events_.screen(id);
    const pid_t bg = std::stoi(s.substr(s.find("bg:") + 3));
    ASSERT_EQ(::kill(pid_of(id), SIGKILL), 0);
    EXPECT_TRUE(events_.exited(id));
    EXPECT_TRUE(reaped_dead(bg));
    EXPECT_EQ(events_.exits(id), 1);
    const std::uint32_t next = open_devin();
    ASSERT_TRUE(term_write(next, "x\r"));
    EXPECT_TRUE(events_.exited(next));
}

// A server that shrugs off the hang-up and SIGTERM and has forked children of its own: closing
// the terminal still ends the server and every child.
TEST_P(Term, ClosingEndsAServerThatIgnoresTermAndItsChildren) {
    install_devin("#!" + GetParam() +
                  "\ntrap '' HUP TERM\nsleep 300 & a=$!; sleep 300 & echo \"kids:$a:$!:\"; echo \"pid:$$\"; echo ready; wait\n");
    const std::uint32_t id = open_devin();
    const std::string s = events_.screen(id);
    const auto at = s.find("kids:") + 5, second = s.find(':', at) + 1;
    const pid_t kids[] = {std::stoi(s.substr(at)), std::stoi(s.substr(second))};
    const pid_t server = pid_of(id);
    term_close(id);
    EXPECT_TRUE(events_.exited(id));
    for (const pid_t kid : kids) EXPECT_TRUE(reaped_dead(kid)) << kid;
    EXPECT_TRUE(group_gone(server));
}

// An interactive shell gives each background job a process group of its own, and a job may
// leave the terminal's session: closing the terminal, or the program's exit, must still end it,
// in a cgroup of the terminal's own and, where none can be had, under its reaping helper. Either
// way the shell leads the terminal's session, with job control.
TEST_P(Term, ClosingEndsTheInteractiveShellsBackgroundJobs) {
    install_devin("#!" + GetParam() + "\nexec /bin/bash --norc --noprofile -i\n");
    for (const bool cgroups : {true, false})
        for (const bool at_exit : {false, true}) {
            SCOPED_TRACE(std::string(cgroups ? "cgroup, " : "reaping helper, ") + (at_exit ? "at exit" : "closed"));
            allow_child_cgroups(cgroups);
            const std::uint32_t id = open({.kind = "devin"}).value_or(0);
            ASSERT_NE(id, 0u);
            // The second job ignores the hang-up: only the kill after the grace ends it.
            ASSERT_TRUE(term_write(id, "sleep 1000 &\n"));
            ASSERT_TRUE(term_write(id, "a=$!; nohup sleep 1001 >/dev/null 2>&1 & echo \"bg:$a:$!:\"\n"));
            std::vector<pid_t> jobs;
            ASSERT_TRUE(eventually([&] {
                const std::string s = events_.screen(id);
                const auto at = s.rfind("bg:");
                if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(s[at + 3]))) return false;
                const auto second = s.find(':', at + 3), end = s.find(':', second + 1);
                if (second == std::string::npos || end == std::string::npos) return false;
                jobs = {std::stoi(s.substr(at + 3)), std::stoi(s.substr(second + 1))};
                return true;
            }));
            // The shell's session and the first job's group ("pid (comm) state ppid pgrp session").
            ASSERT_TRUE(term_write(id, "read -r -a me </proc/$$/stat; read -r -a it </proc/$a/stat; "
                                       "echo \"ids:$$=${me[5]}:$a=${it[4]}:\"\n"));
            EXPECT_TRUE(eventually([&] {
                const std::string s = events_.screen(id);
                const auto at = s.rfind("ids:");
                if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(s[at + 4]))) return false;
                int shell = 0, session = 0, job = 0, group = 0;
                return std::sscanf(s.c_str() + at, "ids:%d=%d:%d=%d:", &shell, &session, &job, &group) == 4 &&
                       shell == session && job == jobs[0] && group == job;
            }));
            // One that leaves the terminal's session altogether.
            ASSERT_TRUE(term_write(id, "setsid sh -c 'echo \"ss:$$:\"; exec sleep 1002' &\n"));
            ASSERT_TRUE(eventually([&] {
                const std::string s = events_.screen(id);
                const auto at = s.rfind("ss:");
                if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(s[at + 3]))) return false;
                if (s.find(':', at + 3) == std::string::npos) return false;
                jobs.push_back(std::stoi(s.substr(at + 3)));
                return true;
            }));
            if (at_exit) close_all_terminals();
            else term_close(id);
            for (const pid_t pid : jobs) EXPECT_TRUE(reaped_dead(pid)) << pid;
            EXPECT_TRUE(events_.exited(id));
        }
}

INSTANTIATE_TEST_SUITE_P(Term, Term, ::testing::Values("/bin/bash", "/bin/dash"), shell_name);

}  // namespace
}  // namespace brind::jobs
