// The bounded hand-over of streamed bodies: a transfer that outruns its reader waits instead
// of queueing the whole body.

#include "llm/http_client.hpp"
#include "llm/provider_errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>


namespace brind::llm {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t k_piece = 64 * 1024;
// Pieces that together are well over the bound.
constexpr std::size_t k_pieces = 3 * BodyChunks::k_queue_limit / k_piece;

// Pushes k_pieces pieces, the n-th filled with the letter 'a' + n % 26, on its own thread.
struct Producer {
    BodyChunks& body;
    std::atomic<std::size_t> pushed{0};
    std::future<bool> all_taken;  // false when push reported a close

    explicit Producer(BodyChunks& b) : body(b) {
        all_taken = std::async(std::launch::async, [this] {
            for (std::size_t n = 0; n < k_pieces; ++n) {
                if (!body.push(std::string(k_piece, static_cast<char>('a' + n % 26)))) return false;
                ++pushed;
            }
            body.finish();
            return true;
        });
    }
};

// Waits (generously) until the producer has queued up to the bound.
void wait_until_full(const Producer& producer) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (producer.pushed * (k_piece + BodyChunks::k_piece_overhead) <= BodyChunks::k_queue_limit &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
}

TEST(BodyChunksBackPressure, AReaderThatDoesNotReadMakesPushWaitAndCloseEndsTheWait) {
    BodyChunks body;
    Producer producer(body);
    wait_until_full(producer);
    ASSERT_GT(producer.pushed * (k_piece + BodyChunks::k_piece_overhead), BodyChunks::k_queue_limit);
    // Nobody reads, so the producer cannot have queued everything: it waits in push.
    EXPECT_NE(producer.all_taken.wait_for(0s), std::future_status::ready);
    EXPECT_LT(producer.pushed.load(), k_pieces);

    body.close();
    ASSERT_EQ(producer.all_taken.wait_for(20s), std::future_status::ready) << "close wakes the waiting push";
    EXPECT_FALSE(producer.all_taken.get()) << "the transfer is told to stop";
    EXPECT_LE(producer.pushed * (k_piece + BodyChunks::k_piece_overhead),
              BodyChunks::k_queue_limit + k_piece + BodyChunks::k_piece_overhead);
}

TEST(BodyChunksBackPressure, AReaderThatTakesPiecesLetsTheWholeBodyThroughInOrder) {
    BodyChunks body;
    Producer producer(body);
    wait_until_full(producer);
    std::size_t n = 0;
    for (;;) {
        auto piece = next_body_chunk(body);
        ASSERT_TRUE(piece) << piece.error().message();
        if (!*piece) break;
        ASSERT_EQ(**piece, std::string(k_piece, static_cast<char>('a' + n % 26))) << "piece " << n;
        ++n;
    }
    EXPECT_EQ(n, k_pieces);
    ASSERT_EQ(producer.all_taken.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(producer.all_taken.get());
}

TEST(BodyChunksReuse, APieceHandedOutKeepsItsBytesWhileTheMemoryOfEarlierOnesCarriesNewPieces) {
    auto body = std::make_shared<BodyChunks>();
    OpenedStream opened(http::Response{.status = 200}, body);
    auto take = [&] {
        auto piece = opened.next(nullptr);
        EXPECT_TRUE(piece) << piece.error().message();
        return piece ? piece->value_or("<end>") : std::string_view("<failed>");
    };
    ASSERT_TRUE(body->push("the first piece"));
    ASSERT_TRUE(body->push("two"));
    EXPECT_EQ(take(), "the first piece");
    const std::string_view second = take();
    // The first piece's memory is free now; a longer and a shorter piece land in spare memory.
    ASSERT_TRUE(body->push("a third piece, longer than any before it"));
    ASSERT_TRUE(body->push("4"));
    EXPECT_EQ(second, "two") << "the piece being read was handed to the transfer again";
    const std::string_view third = take();
    ASSERT_TRUE(body->push("five"));
    EXPECT_EQ(third, "a third piece, longer than any before it");
    EXPECT_EQ(take(), "4");
    EXPECT_EQ(take(), "five");
    body->finish();
    EXPECT_EQ(take(), "<end>");
}

}  // namespace
}  // namespace brind::llm
