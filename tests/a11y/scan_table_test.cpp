// The window-scan table on a manual clock: claims, time-out marks and releases as one table of
// scripts; and a real window whose process is stopped, refused with or without an entry.
#include "a11y/desk.hpp"
#include "a11y/scan_table.hpp"
#include "fixtures/eventually.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace scan_table_cases {

namespace a11y = brind::a11y;
namespace runtime = brind::runtime;
using namespace std::chrono_literals;

constexpr std::uint64_t k_window = 0x4200001;

struct Op {
    enum Kind { claim, refused, mark, mark_fresh, release, advance, present, absent } kind;
    int scan = 0;              // claim, mark, release: which claim; advance: milliseconds
    std::uint64_t active = 0;  // present
    bool timed_out = false;    // present
};

Op claim(int n) { return {Op::claim, n}; }
Op refused() { return {Op::refused}; }
Op mark(int n) { return {Op::mark, n}; }
Op release(int n) { return {Op::release, n}; }
Op advance(int ms) { return {Op::advance, ms}; }
Op present(std::uint64_t active, bool timed_out) { return {Op::present, 0, active, timed_out}; }
Op absent() { return {Op::absent}; }

struct Script {
    const char* what;
    std::vector<Op> ops;
};

class ScanTable : public ::testing::TestWithParam<Script> {
protected:
    void SetUp() override {
        a11y::reset_window_scan_table_for_tests();
        runtime::set_clock_for_tests(&clock_);
    }
    void TearDown() override {
        runtime::set_clock_for_tests(nullptr);
        a11y::reset_window_scan_table_for_tests();
    }
    runtime::ManualClock clock_;
};

TEST_P(ScanTable, FollowsItsScript) {
    std::map<int, a11y::WindowScanClaim> scans;
    const a11y::DesktopFacts facts;  // no process facts: nothing counts as stopped
    int step = 0;
    for (const Op& op : GetParam().ops) {
        SCOPED_TRACE("step " + std::to_string(step++));
        switch (op.kind) {
            case Op::claim: {
                auto c = a11y::claim_window_scan(k_window, facts);
                ASSERT_TRUE(c.has_value()) << c.error().message();
                EXPECT_FALSE(c->cancel->raised());
                EXPECT_EQ(c->guard.cancel(), c->cancel);
                scans.insert_or_assign(op.scan, std::move(*c));
                break;
            }
            case Op::refused: {
                auto c = a11y::claim_window_scan(k_window, facts);
                ASSERT_FALSE(c.has_value());
                EXPECT_EQ(c.error().message(), a11y::k_window_scan_busy_text);
                break;
            }
            case Op::mark:
                a11y::mark_window_scan_timed_out(k_window, scans.at(op.scan).cancel);
                EXPECT_TRUE(scans.at(op.scan).cancel->raised());
                break;
            case Op::mark_fresh: a11y::mark_window_scan_timed_out(k_window, runtime::make_cancel_token()); break;
            case Op::release: scans.erase(op.scan); break;  // the guard's destructor releases
            case Op::advance: clock_.advance(std::chrono::milliseconds(op.scan)); break;
            case Op::present: {
                auto e = a11y::window_scan_entry(k_window);
                ASSERT_TRUE(e.has_value());
                EXPECT_EQ(e->active, op.active);
                EXPECT_EQ(e->timed_out, op.timed_out);
                break;
            }
            case Op::absent: EXPECT_FALSE(a11y::window_scan_entry(k_window).has_value()); break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScanTable,
    ::testing::Values(
        Script{"timed out at T, finished at T+1s: refused until T+10s",
               {claim(0), mark(0), advance(1000), release(0), present(0, true), refused(), advance(8999), refused(),
                advance(1), claim(1), release(1), absent()}},
        Script{"stuck until T+30s: refused until then, the first claim after succeeds",
               {claim(0), mark(0), advance(10000), refused(), advance(20000), refused(), release(0), claim(1),
                release(1), absent()}},
        Script{"two scans without time-outs: both allowed, gone with the second release",
               {claim(0), claim(1), present(2, false), release(0), present(1, false), release(1), absent()}},
        Script{"a mark without an entry refuses for 10 s",
               {{Op::mark_fresh}, present(0, true), refused(), advance(9999), refused(), advance(1), claim(0),
                release(0), absent()}},
        Script{"a normal scan ending after the stuck one clears the mark, the block stays",
               {claim(0), claim(1), mark(0), release(0), present(1, true), refused(), release(1), present(0, false),
                refused(), advance(10000), claim(2), release(2), absent()}},
        Script{"a normal scan ending first only lowers the count",
               {claim(0), claim(1), mark(0), release(1), present(1, true), advance(10000), refused(), release(0),
                present(0, true), claim(2), release(2), absent()}},
        Script{"a normal end inside the block keeps the entry until a release after it",
               {claim(0), claim(1), mark(1), release(1), release(0), present(0, false), advance(5000), refused(),
                advance(5000), claim(2), present(1, false), release(2), absent()}}),
    [](const auto& info) { return "script" + std::to_string(info.index); });

TEST(ScanGuard, ReleasesOnceHoweverItIsMovedAndEveryReleaseWithoutAnEntryIsHarmless) {
    a11y::reset_window_scan_table_for_tests();
    const a11y::DesktopFacts facts;
    auto first = a11y::claim_window_scan(k_window, facts);
    auto second = a11y::claim_window_scan(k_window, facts);
    ASSERT_TRUE(first && second);
    {
        a11y::WindowScanGuard moved = std::move(first->guard);
        a11y::WindowScanGuard assigned;
        assigned = std::move(moved);
        assigned.release();
        EXPECT_FALSE(assigned.held());
    }  // three guards dropped, one release
    EXPECT_EQ(a11y::window_scan_entry(k_window)->active, 1u);
    second->guard.release();
    EXPECT_FALSE(a11y::window_scan_entry(k_window).has_value());
    { a11y::WindowScanGuard stray(k_window, runtime::make_cancel_token()); }
    EXPECT_FALSE(a11y::window_scan_entry(k_window).has_value());
}

char process_state(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(ScanGuard, AStoppedWindowIsRefusedAsNotRespondingWithOrWithoutAnEntry) {
    A11Y_NEED_DESK();
    a11y::reset_window_scan_table_for_tests();
    std::string failure;
    auto peer = a11y_test::Peer::start({a11y_test::a11y_window_path(), "--title", "Stopped peer"}, failure);
    ASSERT_TRUE(peer) << failure;
    const auto facts = a11y_test::desk_facts();
    const std::uint32_t pid = peer->pid();
    auto stop = [&](int sig, char state) {
        ::kill(static_cast<pid_t>(pid), sig);
        return brind::testing::eventually([&] { return (process_state(pid) == 'T') == (state == 'T'); });
    };
    ASSERT_TRUE(stop(SIGSTOP, 'T'));
    auto refused = a11y::claim_window_scan(peer->window(), facts);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), a11y::k_window_not_responding_text);
    EXPECT_FALSE(a11y::window_scan_entry(peer->window()).has_value());

    ASSERT_TRUE(stop(SIGCONT, 'S'));
    auto claimed = a11y::claim_window_scan(peer->window(), facts);
    ASSERT_TRUE(claimed.has_value());
    a11y::mark_window_scan_timed_out(peer->window(), claimed->cancel);
    ASSERT_TRUE(stop(SIGSTOP, 'T'));
    auto again = a11y::claim_window_scan(peer->window(), facts);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), a11y::k_window_not_responding_text);
    ASSERT_TRUE(stop(SIGCONT, 'S'));
    claimed->guard.release();
    a11y::reset_window_scan_table_for_tests();
}

}  // namespace scan_table_cases
