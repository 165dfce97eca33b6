#include "platform/runtime.hpp"

#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock.hpp"

using namespace std::chrono_literals;
using brind::runtime::CancelFlag;

namespace {

using brind::testing::eventually;

}  // namespace

TEST(CancelFlag, WaitWakesWhenRaisedFromAnotherThreadAndStaysRaised) {
    CancelFlag flag;
    EXPECT_FALSE(flag.raised());
    EXPECT_FALSE(flag.wait_for(5ms));
    std::thread raiser([&] { flag.raise(); });
    EXPECT_TRUE(flag.wait_for(60s));
    raiser.join();
    flag.raise();
    EXPECT_TRUE(flag.raised());
    EXPECT_TRUE(flag.wait_for(0ms));
}

TEST(CancelFlag, CallbacksRunOnceAndRemovedOnesNever) {
    CancelFlag flag;
    int kept = 0, removed = 0, late = 0;
    flag.on_raise([&] { ++kept; });
    auto id = flag.on_raise([&] { ++removed; });
    EXPECT_NE(id, 0u);
    flag.remove_callback(id);
    flag.raise();
    flag.raise();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    // Registering on a raised flag runs the callback at once.
    EXPECT_EQ(flag.on_raise([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1);
}

TEST(CancelFlag, RemoveWaitsForACallbackRunningOnTheRaisingThread) {
    CancelFlag flag;
    std::atomic<bool> started{false}, finished{false};
    auto id = flag.on_raise([&] {
        started = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    std::thread raiser([&] { flag.raise(); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    flag.remove_callback(id);
    EXPECT_TRUE(finished.load());
    raiser.join();
}

TEST(CancelFlag, CallbackMayRemoveItself) {
    CancelFlag flag;
    CancelFlag::CallbackId id = 0;
    bool ran = false;
    id = flag.on_raise([&] {
        flag.remove_callback(id);
        ran = true;
    });
    flag.raise();
    EXPECT_TRUE(ran);
}

TEST(Pools, ThrowingTasksDoNotKillTheWorkerPool) {
    std::size_t n = brind::runtime::worker_count();
    EXPECT_GE(n, 2u);
    for (std::size_t i = 0; i < n * 2; ++i) brind::runtime::spawn([] { throw std::runtime_error("boom"); });
    std::atomic<int> done{0};
    for (std::size_t i = 0; i < n * 2; ++i) brind::runtime::spawn([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == static_cast<int>(n * 2); }));
}

TEST(Pools, BlockingPoolGrowsSoWaitingTasksNeverStarve) {
    // Every task waits for all the others: this only finishes if each got its own thread.
    const int tasks = static_cast<int>(brind::runtime::worker_count()) * 3 + 4;
    // Shared so a task still unlocking after the test ends touches nothing freed.
    struct Meeting {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<int> met{0}, finished{0};
    };
    auto s = std::make_shared<Meeting>();
    for (int i = 0; i < tasks; ++i) {
        brind::runtime::spawn_blocking([s, tasks] {
            {
                std::unique_lock lock(s->m);
                ++s->arrived;
                s->cv.notify_all();
                if (s->cv.wait_for(lock, 30s, [&] { return s->arrived == tasks; })) ++s->met;
            }
            ++s->finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return s->finished.load() == tasks; }, 60s));
    EXPECT_EQ(s->met.load(), tasks);
    // Threads that just went idle are reused.
    std::atomic<bool> again{false};
    brind::runtime::spawn_blocking([&] { again = true; });
    EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(Pools, NamedThreadGetsItsNameCutAndItsStack) {
    std::mutex m;
    std::string name;
    std::size_t stack = 0;
    std::atomic<bool> done{false};
    ASSERT_TRUE(brind::runtime::spawn_thread("configuration-thread", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        {
            std::lock_guard lock(m);
            name = buf;
            stack = size;
        }
        done = true;
    }, 8u << 20));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    std::lock_guard lock(m);
    EXPECT_EQ(name, "configuration-t");
    EXPECT_GE(stack, 8u << 20);
}

TEST(Pools, NamedThreadBodyThatThrowsIsContained) {
    std::atomic<bool> after{false};
    ASSERT_TRUE(brind::runtime::spawn_thread("thrower", [] { throw std::runtime_error("x"); }));
    ASSERT_TRUE(brind::runtime::spawn_thread("after", [&] { after = true; }));
    EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(Clock, FormatDurationUsesTheShortestForm) {
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0ns"},
        {740, "740ns"},
        {999, "999ns"},
        {1'000, "1µs"},
        {1'001, "1.001µs"},
        {12'000, "12µs"},
        {3'250'000, "3.25ms"},
        {1'000'500, "1.0005ms"},
        {100'000'000, "100ms"},
        {2'000'000'000, "2s"},
        {1'500'000'000, "1.5s"},
        {1'000'000'001, "1.000000001s"},
        {61'000'000'000, "61s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brind::runtime::format_duration(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(Clock, ManualClockSleepsAtOnceAndCanBeInstalled) {
    brind::runtime::ManualClock manual(5'000);
    brind::runtime::set_clock_for_tests(&manual);
    const auto& clock = brind::runtime::clock();
    auto start = clock.mono();
    EXPECT_FALSE(clock.sleep_for(300s, nullptr));
    EXPECT_EQ(clock.mono() - start, 300s);
    EXPECT_EQ(clock.wall_ms(), 305'000u);
    CancelFlag cancel;
    cancel.raise();
    EXPECT_TRUE(clock.sleep_for(600s, &cancel));
    EXPECT_EQ(manual.slept(), 300s);
    brind::runtime::set_clock_for_tests(nullptr);
    EXPECT_GT(brind::runtime::clock().wall_ms(), 1'600'000'000'000u);
}

TEST(Clock, SystemSleepWakesOnCancel) {
    CancelFlag cancel;
    std::thread raiser([&] {
        std::this_thread::sleep_for(20ms);
        cancel.raise();
    });
    EXPECT_TRUE(brind::runtime::clock().sleep_for(60s, &cancel));
    raiser.join();
    EXPECT_FALSE(brind::runtime::clock().sleep_for(1ms, nullptr));
}
