#include <gtest/gtest.h>

#include "agent/turn/agent_job.hpp"
#include "platform/clock.hpp"
#include "tools/dispatch/leases.hpp"

namespace brind::agent {
namespace {

using namespace std::chrono_literals;
using tools::SharedSlot;

struct ProcessLeases : ::testing::Test {
    runtime::ManualClock clock;
    tools::LeaseTable& table = tools::process_lease_table();
    void SetUp() override {
        runtime::set_clock_for_tests(&clock);
        table.reset();
    }
    void TearDown() override {
        table.reset();
        runtime::set_clock_for_tests(nullptr);
    }
    void use_slot(SharedSlot slot, const std::string& session) {
        auto lease = table.acquire(slot, session, nullptr);
        ASSERT_TRUE(lease);
    }
};

// A run's end gives back its own slots at once and hands the desktop back only when no other
// chat is driving it.
TEST_F(ProcessLeases, RunEndReleasesSlotsAndRestoresUnlessAnotherChatUsesTheDesktop) {
    int restored = 0;
    const JobHooks hooks = default_job_hooks([&] { ++restored; });
    ASSERT_TRUE(hooks.release_leases && hooks.restore_desktop);

    use_slot(SharedSlot::desktop, "chat-b");  // released just now: still chat B's
    use_slot(SharedSlot::browser_pane, "chat-a");
    hooks.release_leases("chat-a");
    hooks.restore_desktop("chat-a");
    EXPECT_EQ(restored, 0);
    EXPECT_FALSE(table.entry(SharedSlot::browser_pane));
    EXPECT_TRUE(table.entry(SharedSlot::desktop));

    clock.advance(20s);  // chat B's hold-over is over
    hooks.restore_desktop("chat-a");
    EXPECT_EQ(restored, 1);

    // The chat's own desktop slot is given back first, so its end restores the desktop.
    use_slot(SharedSlot::desktop, "chat-a");
    hooks.release_leases("chat-a");
    EXPECT_FALSE(tools::desktop_lease_busy("chat-b"));
    hooks.restore_desktop("chat-a");
    EXPECT_EQ(restored, 2);

    // Without a desktop module nothing is restored.
    EXPECT_FALSE(default_job_hooks().restore_desktop);
}

}  // namespace
}  // namespace brind::agent
