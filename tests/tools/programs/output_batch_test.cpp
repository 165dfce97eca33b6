// A command's output lines passed on in batches.
#include "tools/programs/output_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/command_fixtures.hpp"

namespace brind::tools {
namespace {

using testing::LineLog;
using Batches = std::vector<std::pair<std::string, std::string>>;

Batches batches_of(const std::shared_ptr<LineLog>& log) {
    std::lock_guard lock(log->mutex);
    return log->lines;
}

TEST(OutputBatcher, HoldsEachStreamsLinesWithinTheIntervalAndJoinsThem) {
    auto log = std::make_shared<LineLog>();
    OutputBatcher batcher(LineLog::sink(log), std::chrono::hours(1));
    const OutputSink& sink = *batcher.line_sink();
    sink("stdout", "one");  // the first line of a stream goes at once
    sink("stdout", "two");
    sink("stderr", "oops");
    sink("stdout", "three");
    sink("stderr", "again");
    batcher.flush_if_due();  // an hour has not passed
    EXPECT_EQ(batches_of(log), (Batches{{"stdout", "one"}, {"stderr", "oops"}}));
    batcher.flush();
    sink("stdout", "late");  // after the last flush a line goes straight on
    EXPECT_EQ(batches_of(log), (Batches{{"stdout", "one"},
                                        {"stderr", "oops"},
                                        {"stdout", "two\nthree"},
                                        {"stderr", "again"},
                                        {"stdout", "late"}}));
}

TEST(OutputBatcher, SendsHeldLinesOnceTheIntervalHasPassed) {
    auto log = std::make_shared<LineLog>();
    OutputBatcher batcher(LineLog::sink(log), std::chrono::milliseconds(1));
    const OutputSink& sink = *batcher.line_sink();
    sink("stdout", "one");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sink("stdout", "two");  // the interval since "one" has passed
    EXPECT_EQ(log->size(), 2u);
    OutputBatcher slow(LineLog::sink(log), std::chrono::milliseconds(20));
    (*slow.line_sink())("stdout", "three");
    (*slow.line_sink())("stdout", "four");
    EXPECT_EQ(log->size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    slow.flush_if_due();
    EXPECT_EQ(batches_of(log).back(), (std::pair<std::string, std::string>{"stdout", "four"}));
}

TEST(OutputBatcher, PassesOnAtMostTheCapOfACommand) {
    auto log = std::make_shared<LineLog>();
    std::shared_ptr<const OutputSink> lines;
    {
        OutputBatcher batcher(LineLog::sink(log), std::chrono::hours(1));
        lines = batcher.line_sink();
        const std::string line(999, 'x');  // 1,000 bytes with its line feed
        for (int i = 0; i < 80; ++i) (*lines)("stdout", line);
    }  // dropping the batcher sends what it held
    (*lines)("stdout", "after the cap");  // a late reader is safe and still capped
    std::size_t bytes = 0;
    for (const auto& [stream, text] : batches_of(log)) bytes += text.size() + 1;
    EXPECT_EQ(bytes, k_output_batch_bytes);
    EXPECT_EQ(log->size(), 2u);
}

TEST(OutputBatcher, WithoutASinkThereIsNothingToCall) {
    OutputBatcher batcher(nullptr);
    EXPECT_EQ(batcher.line_sink(), nullptr);
    batcher.flush_if_due();
    batcher.flush();
}

}  // namespace
}  // namespace brind::tools
