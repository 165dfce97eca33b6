#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "tools/dispatch/computer_use.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/dispatch/recording_handlers.hpp"

namespace brind::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Recorder;
using testing::recording_handlers;

// A manual clock whose sleeps move time by `step` (the requested time when zero), and, with
// `pause`, really wait that long for the stop flag first, so another thread can act while a
// call waits.
class TestClock : public runtime::ManualClock {
public:
    std::chrono::milliseconds step{0};
    std::chrono::milliseconds pause{0};
    mutable std::atomic<int> sleeps{0};

    bool sleep_for(std::chrono::milliseconds d, const runtime::CancelFlag* cancel) const override {
        ++sleeps;
        if (pause > 0ms && cancel && cancel->wait_for(pause)) return true;
        if (cancel && cancel->raised()) return true;
        if (pause == 0ms) std::this_thread::yield();
        advance(step > 0ms ? step : d);
        return false;
    }
    // Time since the clock was made.
    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(mono() - origin_);
    }

private:
    std::chrono::steady_clock::time_point origin_ = mono();
};

// Never dereferenced: the handlers of these tests only need to see that a window exists.
shell::App* fake_app() {
    static std::byte stand_in;
    return reinterpret_cast<shell::App*>(&stand_in);
}

const std::string k_waited_2 = "2s - another chat was using it, so this one waited its turn";

struct ToolRunFixture : ::testing::Test {
    TestClock clock;
    Recorder recorder;
    LeaseTable leases;
    std::vector<std::string> claims;    // sessions the pane was claimed for
    std::vector<std::string> restores;  // sessions whose computer use was ended
    std::mutex hooks_mutex;             // guards claims and restores
    std::unique_ptr<ToolDispatcher> dispatcher;

    void SetUp() override {
        runtime::set_clock_for_tests(&clock);
        use(recording_handlers(recorder));
    }
    void TearDown() override {
        runtime::set_clock_for_tests(nullptr);
        computer_use_active = false;
        note_computer_use_session("");
    }
    void use(ToolHandlers h) {
        h.pane.claim = [this](const ToolContext& c, std::chrono::seconds limit) {
            EXPECT_EQ(limit, 10s);
            std::lock_guard lock(hooks_mutex);
            claims.push_back(c.session_id);
        };
        h.desktop.restore_after_computer_use = [this](const ToolContext& c) {
            std::lock_guard lock(hooks_mutex);
            restores.push_back(c.session_id);
        };
        dispatcher = std::make_unique<ToolDispatcher>(std::move(h), leases);
    }
    static ToolContext context(std::string session) {
        return ToolContext{.app = fake_app(),
                           .workspace_root = "/p",
                           .session_id = std::move(session),
                           .stop = runtime::make_cancel_token()};
    }
    ToolOutcome run(const ToolContext& c, std::string_view name, const json& args = json::object()) {
        return dispatcher->run_tool_with_lease(c, c.stop, name, args);
    }
    // The content of the call's JSON result.
    json content(const ToolOutcome& o) { return json::parse(o.content); }
};

TEST(SlotChoice, ByNameAndTarget) {
    struct Case {
        std::string name;
        json args;
        std::optional<SharedSlot> want;
    };
    const Case cases[] = {
        {"take_screenshot", {{"target", "pane"}}, std::nullopt},
        {"take_screenshot", {{"target", "Desktop "}}, SharedSlot::desktop},
        {"take_screenshot", {{"window", "Files"}}, SharedSlot::desktop},
        {"take_screenshot", {{"url", "http://localhost:3000"}}, std::nullopt},
        {"browser_click", {{"target", " CHROME"}}, SharedSlot::user_chrome},
        {"browser_click", json::object(), SharedSlot::browser_pane},
        {"browser_made_up", json::object(), SharedSlot::browser_pane},
        {"desktop_screenshot", {{"target", "pane"}}, SharedSlot::desktop},
        {"read_file", {{"target", "desktop"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(slot_for_call(c.name, c.args, "chat-a"), c.want) << c.name << c.args;
}

TEST_F(ToolRunFixture, HoldOverKeepsAReleasedSlotForItsChat) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    ASSERT_TRUE(run(a, "desktop_click").ok);
    clock.advance(5s);
    // Another chat waits until 20 s after the release.
    auto other = run(b, "desktop_click");
    EXPECT_EQ(clock.now(), 20s);
    EXPECT_EQ(content(other)["waited_for_turn"], "15s - another chat was using it, so this one waited its turn");
    EXPECT_EQ(other.summary, "desktop_click");
    // The chat that released it 5 s ago takes it again at once.
    clock.advance(5s);
    auto again = run(b, "desktop_click");
    EXPECT_EQ(clock.now(), 25s);
    EXPECT_FALSE(content(again).contains("waited_for_turn"));
    run(a, "desktop_move");
    EXPECT_EQ(clock.now(), 45s);
}

TEST_F(ToolRunFixture, WaitedForTurnFromTwoWholeSeconds) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    struct Case {
        std::chrono::milliseconds start;  // after chat A's release
        std::chrono::milliseconds step;   // what one poll's sleep takes
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {18'100ms, 190ms, std::nullopt},  // got after 1.9 s
        {18'000ms, 200ms, k_waited_2},    // got after 2.0 s
    };
    for (const auto& c : cases) {
        leases.reset();
        ASSERT_TRUE(run(a, "desktop_click").ok);
        const auto released = clock.now();
        clock.advance(c.start);
        clock.step = c.step;
        json got = content(run(b, "desktop_click"));
        clock.step = 0ms;
        EXPECT_EQ(clock.now() - released, 20s);
        if (c.want) EXPECT_EQ(got["waited_for_turn"], *c.want);
        else EXPECT_FALSE(got.contains("waited_for_turn"));
    }
    // A result that is no object gets no note, however long the wait.
    ToolHandlers h = recording_handlers(recorder);
    h.desktop.tool = [](const ToolContext&, std::string_view, const json&) -> ToolResult { return json::array({1}); };
    use(std::move(h));
    leases.reset();
    run(a, "desktop_click");
    auto waited = run(b, "desktop_click");
    EXPECT_EQ(waited.content, "[1]");
}

TEST_F(ToolRunFixture, StopEndsTheWaitAndNothingRuns) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    // Raised before the call: nothing runs and no slot is taken.
    const ToolContext stopped = context("chat-c");
    stopped.stop->raise();
    EXPECT_EQ(run(stopped, "desktop_click"),
              (ToolOutcome{"desktop_click failed: cancelled", "ERROR: cancelled", std::nullopt, false}));
    EXPECT_FALSE(leases.entry(SharedSlot::desktop));

    // Raised while the call waits for a slot another chat's running call holds.
    auto held = leases.acquire(SharedSlot::desktop, "chat-a", nullptr);
    ASSERT_TRUE(held);
    clock.pause = 2ms;
    ToolOutcome waited;
    std::thread waiter([&] { waited = run(b, "desktop_click"); });
    while (clock.sleeps.load() == 0) std::this_thread::yield();
    b.stop->raise();
    waiter.join();
    EXPECT_EQ(waited.content, "ERROR: cancelled");
    EXPECT_EQ(waited.summary, "desktop_click failed: cancelled");
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(ToolRunFixture, GivesUpAfterFiveMinutes) {
    auto held = leases.acquire(SharedSlot::browser_pane, "chat-a", nullptr);
    ASSERT_TRUE(held);
    auto got = run(context("chat-b"), "browser_click");
    EXPECT_EQ(got.content,
              "ERROR: another chat has been using the browser pane for over 5 minutes, so this step did not run. "
              "Carry on with work that does not need it, or tell the user it is busy and try again later.");
    EXPECT_EQ(clock.now(), 300s);
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(ToolRunFixture, ClaimsThePaneOncePerTake) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    run(a, "browser_click");
    run(a, "browser_open");
    run(a, "browser_click", {{"target", "chrome"}});  // the user's Chrome: no pane claim
    EXPECT_EQ(claims, (std::vector<std::string>{"chat-a"}));
    leases.clear_session("chat-a");
    run(a, "browser_click");
    clock.advance(20s);
    run(b, "browser_click");
    run(a, "browser_click");  // waits 20 s, then takes it from chat B
    EXPECT_EQ(claims, (std::vector<std::string>{"chat-a", "chat-a", "chat-b", "chat-a"}));
    // No window: nothing to claim.
    ToolContext windowless = context("chat-c");
    windowless.app = nullptr;
    clock.advance(20s);
    run(windowless, "browser_click");
    EXPECT_EQ(claims.size(), 4u);
    EXPECT_EQ(recorder.calls().size(), 7u);
}

TEST_F(ToolRunFixture, EndsComputerUseOnlyForTheDesktopHolder) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    run(a, "desktop_click");
    computer_use_active = true;  // what the desktop tool does
    run(b, "write_file", {{"path", "x"}});  // another chat's write leaves chat A's computer use alone
    run(a, "read_file", {{"path", "x"}});   // looking does not end it
    run(a, "desktop_move");                 // a desktop call drives it
    EXPECT_TRUE(restores.empty());
    run(a, " write_file ", {{"path", "x"}});
    EXPECT_EQ(restores, (std::vector<std::string>{"chat-a"}));
    computer_use_active = false;
    run(a, "write_file", {{"path", "x"}});
    EXPECT_EQ(restores.size(), 1u);
}

// Computer use is chat A's: a screenshot that does not say where it aims is a desktop shot for
// chat A alone. Chat B's neither waits for the desktop nor gets it.
TEST_F(ToolRunFixture, ComputerUseFallsBackOnlyForTheChatThatDrivesTheDesktop) {
    const ToolContext a = context("chat-a"), b = context("chat-b");
    ASSERT_TRUE(run(a, "desktop_click").ok);
    computer_use_active = true;  // what the desktop tool does
    EXPECT_TRUE(targets_desktop_for(json::object(), "chat-a"));
    EXPECT_FALSE(targets_desktop_for(json::object(), "chat-b"));
    EXPECT_TRUE(targets_desktop_for(json{{"target", "desktop"}}, "chat-b")) << "a call that says so still aims there";
    EXPECT_FALSE(targets_desktop_for(json{{"target", "pane"}}, "chat-a"));

    ASSERT_TRUE(run(b, "take_screenshot").ok);
    EXPECT_EQ(clock.now(), 0ms) << "chat B waited for chat A's desktop";
    EXPECT_EQ(leases.entry(SharedSlot::desktop)->holder, "chat-a");
    ASSERT_TRUE(run(a, "take_screenshot").ok);
    EXPECT_EQ(leases.entry(SharedSlot::desktop)->holder, "chat-a");
    EXPECT_EQ(clock.now(), 0ms);

    // Once chat B drives the desktop (after the hold-over), the fallback is chat B's.
    clock.advance(20s);
    ASSERT_TRUE(run(b, "desktop_move").ok);
    EXPECT_TRUE(computer_use_active_for("chat-b"));
    EXPECT_FALSE(computer_use_active_for("chat-a"));
    computer_use_active = false;
    EXPECT_FALSE(computer_use_active_for("chat-b"));
}

// A call of a run that ended (its leases cleared) is still running when the chat's next run
// takes the slot again; the old call's end must not count against the new one, or another chat
// could take the desktop while the new run still drives it.
TEST_F(ToolRunFixture, AReleaseCountsOnlyForItsGeneration) {
    auto old_call = leases.acquire(SharedSlot::desktop, "chat-a", nullptr);
    ASSERT_TRUE(old_call);
    leases.clear_session("chat-a");
    auto new_call = leases.acquire(SharedSlot::desktop, "chat-a", nullptr);
    ASSERT_TRUE(new_call);
    old_call->release();
    EXPECT_EQ(leases.entry(SharedSlot::desktop)->running, 1u);
    clock.advance(20s);
    EXPECT_TRUE(leases.desktop_busy("chat-b"));
    const auto start = clock.now();
    auto other = leases.acquire(SharedSlot::desktop, "chat-b", nullptr);
    ASSERT_FALSE(other) << "chat B took the desktop while chat A's new run drives it";
    EXPECT_EQ(clock.now() - start, 300s);
    // The new call's own release still counts.
    new_call->release();
    EXPECT_EQ(leases.entry(SharedSlot::desktop)->running, 0u);
    clock.advance(20s);
    EXPECT_TRUE(leases.acquire(SharedSlot::desktop, "chat-b", nullptr));
}

TEST_F(ToolRunFixture, WithoutContextOnlyTheContextFreeToolsRun) {
    auto stop = runtime::make_cancel_token();
    auto no_ctx = [&](std::string_view name) { return dispatcher->run_tool_with_lease(std::nullopt, stop, name, {}); };
    EXPECT_EQ(no_ctx("read_file"),
              (ToolOutcome{"read_file failed: project tools require an open project",
                           "ERROR: project tools require an open project", std::nullopt, false}));
    EXPECT_FALSE(no_ctx(" web_search").ok);  // matched exactly as sent
    EXPECT_EQ(no_ctx("web_search").content, R"({"arm":"search.web_search"})");
    EXPECT_EQ(no_ctx("mcp__srv__t").content, R"({"arm":"connectors.call:mcp__srv__t"})");
    EXPECT_EQ(no_ctx("update_plan").content, R"({"arm":"update_plan"})");
    EXPECT_EQ(no_ctx("save_skill").content, R"({"arm":"knowledge.skill_tools:save_skill"})");
    no_ctx("remember");
    no_ctx("generate_video");
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].project, std::nullopt);
    EXPECT_EQ(calls[5].project, std::nullopt);
    // A stop does not apply to this path, and nothing is leased.
    stop->raise();
    EXPECT_TRUE(no_ctx("web_search").ok);
    ToolDispatcher bare(ToolHandlers{}, leases);
    EXPECT_EQ(bare.run_tool_with_lease(std::nullopt, stop, "request_full_power", {}).content,
              "ERROR: request_full_power is not available in this build yet");
}

TEST_F(ToolRunFixture, DesktopBusyAndClearing) {
    auto held = leases.acquire(SharedSlot::desktop, "chat-a", nullptr);
    ASSERT_TRUE(held);
    EXPECT_TRUE(leases.desktop_busy("chat-b"));
    EXPECT_FALSE(leases.desktop_busy("chat-a"));
    held->release();
    clock.advance(19'999ms);
    EXPECT_TRUE(leases.desktop_busy("chat-b"));
    clock.advance(1ms);
    EXPECT_FALSE(leases.desktop_busy("chat-b"));
    clock.advance(-25s);  // a release stamped later than now counts as recent
    EXPECT_TRUE(leases.desktop_busy("chat-b"));
    leases.clear_session("chat-a");
    EXPECT_FALSE(leases.desktop_busy("chat-b"));
    EXPECT_FALSE(leases.entry(SharedSlot::desktop));
    // A call that ends after its chat's leases were cleared leaves the slot alone.
    auto late = leases.acquire(SharedSlot::desktop, "chat-a", nullptr);
    leases.clear_session("chat-a");
    auto taken = leases.acquire(SharedSlot::desktop, "chat-b", nullptr);
    late->release();
    EXPECT_EQ(leases.entry(SharedSlot::desktop)->running, 1u);
}

// Two chats, eight threads each, on one slot. A holder's parallel calls share it; the other
// chat never gets it while any of them runs, even after the first of them has finished.
TEST_F(ToolRunFixture, StressTwoChatsNeverDriveTheSlotTogether) {
    LeaseTable patient({.give_up = std::chrono::hours(24)});
    std::atomic<int> running[2] = {0, 0};
    std::atomic<int> overlaps{0}, calls{0};
    ToolHandlers h;
    h.desktop.tool = [&](const ToolContext& c, std::string_view, const json&) -> ToolResult {
        const int me = c.session_id == "chat-a" ? 0 : 1;
        ++running[me];
        for (int i = 0; i < 20; ++i) {
            if (running[1 - me].load() != 0) ++overlaps;
            std::this_thread::sleep_for(10us);
        }
        --running[me];
        ++calls;
        return json::object();
    };
    ToolDispatcher d(std::move(h), patient);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            const ToolContext c = context(t % 2 ? "chat-b" : "chat-a");
            for (int i = 0; i < 25; ++i)
                if (!d.run_tool_with_lease(c, c.stop, "desktop_click", json::object()).ok) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(calls.load(), 16 * 25);
    EXPECT_EQ(patient.entry(SharedSlot::desktop)->running, 0u);
}

}  // namespace
}  // namespace brind::tools
