#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brind::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesFromSeveralThreadsAllArriveAndTheLastSenderClosesIt) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 500; ++i) tx.send(t * 1000 + i);
        });
    }
    tx.reset();
    std::set<int> seen;
    std::vector<int> last_of(8, -1);
    while (auto v = rx.recv()) {
        int thread = *v / 1000, index = *v % 1000;
        EXPECT_GT(index, last_of[thread]) << "one sender's values keep their order";
        last_of[thread] = index;
        seen.insert(*v);
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(seen.size(), 8u * 500u);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(Channel, QueuedValuesAreReadBeforeTheCloseAndSendsAfterTheReceiverAreDropped) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.send("b"));
    tx.reset();
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv_for(1s).value, "b");
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::closed);

    auto [tx2, rx2] = make_channel<std::string>();
    Sender<std::string> copy = tx2;
    rx2.close();
    EXPECT_TRUE(copy.receiver_gone());
    EXPECT_FALSE(copy.send("late"));
    EXPECT_FALSE(Sender<std::string>{}.send("empty handle"));
}

TEST(Channel, ATimedReceiveEndsOnTimeAndANonBlockingOneNeverWaits) {
    auto [tx, rx] = make_channel<int>();
    auto start = std::chrono::steady_clock::now();
    auto r = rx.recv_for(50ms);
    EXPECT_EQ(r.status, RecvStatus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);

    std::thread later([tx = tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
    });
    auto got = rx.recv_for(10s);
    later.join();
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(*got.value, 7);
}

TEST(Channel, AReceiverWaitingWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    std::thread closer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::closed);
    closer.join();
}

}  // namespace
}  // namespace brind::runtime
