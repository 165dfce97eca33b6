// The captured output of a job: the cap, what a reply shows, and characters cut by a read.

#include "jobs/job_output.hpp"
#include "jobs/utf8_carry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "fixtures/eventually.hpp"

namespace brind::jobs {
namespace {

TEST(JobOutput, CapKeepsTheTailAtACharacterBoundary) {
    struct Case {
        std::string what;
        std::string text;
        std::size_t kept_bytes;
        std::uint64_t dropped;
    };
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 66'667; ++i) euros += euro;  // 200,001 bytes
    const Case cases[] = {
        {"exactly the cap stays whole", std::string(200'000, 'a'), 200'000, 0},
        {"one byte more cuts one", std::string(200'001, 'a'), 200'000, 1},
        {"a cut inside a character moves forward", euros, 199'998, 1},
    };
    for (const Case& c : cases) {
        JobOutput out;
        append_job_output_capped(out, c.text);
        EXPECT_EQ(out.text.size(), c.kept_bytes) << c.what;
        EXPECT_EQ(out.dropped, c.dropped) << c.what;
    }
}

TEST(JobOutput, NewOutputShowsTheLastCharactersAndSaysWhatWasLost) {
    JobOutput out;
    std::string text;
    for (int i = 0; i < 9'000; ++i) text += "\xC3\xA9";  // 9,000 characters
    append_job_output_capped(out, text);
    NewOutput all = new_output_since(out, 0);
    EXPECT_TRUE(all.lost);
    EXPECT_EQ(all.text.size(), 16'000u);
    NewOutput tail = new_output_since(out, 8'500);
    EXPECT_FALSE(tail.lost);
    EXPECT_EQ(tail.text.size(), 1'000u);
    // Position counted before the cap cut: what was cut is lost.
    append_job_output_capped(out, std::string(200'000, 'x'));
    ASSERT_GT(out.dropped, 8'990u);
    NewOutput after_cut = new_output_since(out, 8'990);
    EXPECT_TRUE(after_cut.lost);
    NewOutput at_end = new_output_since(out, out.dropped + 200'000);
    EXPECT_FALSE(at_end.lost);
    EXPECT_EQ(at_end.text, "");
}

TEST(JobOutput, Utf8CarryCompletesCharactersAndReplacesOnlyBadBytes) {
    struct Case {
        std::vector<std::string> chunks;
        std::string text;
    };
    const Case cases[] = {
        {{"a\xE2\x82", "\xAC" "b"}, "a\xE2\x82\xAC" "b"},
        {{"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC"},
        {{"x\xFF" "y\xE2\x82"}, "x\xEF\xBF\xBDy"},
        {{"\xE2\x82", "z"}, "\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        Utf8Carry carry;
        std::string got;
        for (const auto& chunk : c.chunks) got += carry.take(chunk);
        EXPECT_EQ(got, c.text);
    }
}

TEST(JobOutput, ACharacterSplitAcrossReadsArrivesWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto out = std::make_shared<JobOutput>();
    std::thread reader([out, fd = fds[0]] { pump_job_output_pipe(out, process::UniqueFd(fd)); });
    // One read takes exactly k_pipe_read_bytes: 4,095 letters and the first byte of a euro.
    const std::string first = std::string(k_pipe_read_bytes - 1, 'a') + "\xE2";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(out->mutex);
        return out->text.size() == k_pipe_read_bytes - 1;
    }));
    ASSERT_EQ(::write(fds[1], "\x82\xAC", 2), 2);
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(out->text, std::string(k_pipe_read_bytes - 1, 'a') + "\xE2\x82\xAC");
}

}  // namespace
}  // namespace brind::jobs
