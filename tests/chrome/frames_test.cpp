#include "chrome/frames.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fixtures/eventually.hpp"
#include "platform/process.hpp"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define BRIND_FRAMES_ASAN_BYTES 1
#endif

namespace {

namespace chrome = brind::chrome;
using brind::process::UniqueFd;

struct Pair {
    UniqueFd reader, writer;
};

Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string prefix_of(std::uint32_t n) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &n, 4);
    return out;
}

// What a read gave, as one comparable text.
std::string describe(const chrome::FrameRead& read) {
    if (const auto* body = std::get_if<std::string>(&read)) return "body of " + std::to_string(body->size());
    if (std::holds_alternative<chrome::FrameEnd>(read)) return "end";
    return "error: " + std::get<brind::Error>(read).message();
}

TEST(ChromeFrames, ReadsWhatTheStreamHolds) {
    constexpr std::size_t max = chrome::k_max_frame_bytes;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;  // one entry per read, the last one ends the stream
    };
    const std::string full(max, 'a');
    const std::vector<Case> cases = {
        {"empty stream", "", {"end"}},
        {"zero-length body", chrome::encode_frame(""), {"body of 0", "end"}},
        {"two frames back to back", chrome::encode_frame("{}") + chrome::encode_frame("[1]"),
         {"body of 2", "body of 3", "end"}},
        {"exactly the limit", chrome::encode_frame(full), {"body of 67108864", "end"}},
        {"one prefix byte", prefix_of(5).substr(0, 1), {"error: early eof"}},
        {"two prefix bytes", prefix_of(5).substr(0, 2), {"error: early eof"}},
        {"three prefix bytes", prefix_of(5).substr(0, 3), {"error: early eof"}},
        {"ends inside the body", prefix_of(5) + "abc", {"error: early eof"}},
        {"frame then a broken one", chrome::encode_frame("1") + prefix_of(9).substr(0, 2),
         {"body of 1", "error: early eof"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = socket_pair();
        std::thread writer([&] {
            ASSERT_TRUE(chrome::write_frame_bytes(pair.writer.get(), c.bytes));
            pair.writer.reset();
        });
        std::vector<std::string> got;
        for (;;) {
            auto read = chrome::read_frame(pair.reader.get(), max);
            got.push_back(describe(read));
            if (!std::holds_alternative<std::string>(read)) break;
        }
        writer.join();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ChromeFrames, KeepsTheBodyBytes) {
    auto pair = socket_pair();
    const std::string body = std::string("{\"a\":\"\xC3\xA9\"}") + std::string(1, '\0');
    ASSERT_TRUE(chrome::write_frame_bytes(pair.writer.get(), chrome::encode_frame(body)));
    auto read = chrome::read_frame(pair.reader.get(), chrome::k_max_frame_bytes);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), body);
    EXPECT_EQ(chrome::encode_frame(body).substr(0, 4), prefix_of(static_cast<std::uint32_t>(body.size())));
}

TEST(ChromeFrames, AnOverLimitPrefixLeavesTheBodyUnread) {
    auto pair = socket_pair();
    ASSERT_TRUE(chrome::write_frame_bytes(pair.writer.get(), prefix_of(67'108'865) + "next"));
    // A reader that took the prefix as within the limit would wait for the body for ever: the
    // test gives it a deadline, then ends the writer's side so the read returns.
    std::atomic<bool> done{false};
    std::string result;
    std::thread reader([&] {
        result = describe(chrome::read_frame(pair.reader.get(), chrome::k_max_frame_bytes));
        done = true;
    });
    const bool in_time = brind::testing::eventually([&] { return done.load(); }, std::chrono::seconds(10));
    if (!in_time) ::shutdown(pair.writer.get(), SHUT_RDWR);
    reader.join();
    ASSERT_TRUE(in_time) << "the reader waited for a body over the limit";
    EXPECT_EQ(result, "error: a 67108865-byte message is over the 67108864-byte limit");
    const timeval bound{5, 0};
    ::setsockopt(pair.reader.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char rest[8] = {};
    ASSERT_EQ(::read(pair.reader.get(), rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "next");
}

std::size_t allocated_bytes() {
#ifdef BRIND_FRAMES_ASAN_BYTES
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A peer that announces the largest body and sends ten bytes of it costs the reader about ten
// bytes, not 64 MiB.
TEST(ChromeFrames, AStalledLargeBodyKeepsTheReaderSmall) {
    auto pair = socket_pair();
    const std::size_t before = allocated_bytes();
    std::string result;
    std::thread reader([&] { result = describe(chrome::read_frame(pair.reader.get(), chrome::k_max_frame_bytes)); });
    ASSERT_TRUE(chrome::write_frame_bytes(pair.writer.get(), prefix_of(chrome::k_max_frame_bytes) + "0123456789"));
    const bool drained = brind::testing::eventually([&] {
        int queued = -1;
        return ::ioctl(pair.reader.get(), FIONREAD, &queued) == 0 && queued == 0;
    });
    const std::size_t during = allocated_bytes();
    pair.writer.reset();
    reader.join();
    ASSERT_TRUE(drained);
    EXPECT_LT(during, before + (4u << 20)) << "the reader holds " << (during - before) << " bytes";
    EXPECT_EQ(result, "error: early eof");
}

TEST(ChromeFrames, OverLimitAnswerCopiesTheId) {
    const std::string text = R"("error":"the request is over Chrome's 1 MB limit")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"x","id":7})", "{" + text + R"(,"id":7,"ok":false})"},
        {R"({"id":"x"})", "{" + text + R"(,"id":"x","ok":false})"},
        {R"({"id":{"b":1,"a":[2]}})", "{" + text + R"(,"id":{"a":[2],"b":1},"ok":false})"},
        {R"({"action":"x"})", "{" + text + R"(,"id":null,"ok":false})"},
        {R"([{"id":7}])", "{" + text + R"(,"id":null,"ok":false})"},
        {"not json {", "{" + text + R"(,"id":null,"ok":false})"},
    };
    for (const auto& [body, answer] : cases) EXPECT_EQ(chrome::over_limit_answer(body), answer) << body;
}

TEST(ChromeFrames, LinkJsonIsCompactWithSortedKeys) {
    const auto value = nlohmann::json::parse(R"({ "session": "s", "id": 3, "args": {"z": 1, "a": [ true ]}, "action": "text" })");
    EXPECT_EQ(chrome::link_json(value), R"({"action":"text","args":{"a":[true],"z":1},"id":3,"session":"s"})");
    EXPECT_EQ(chrome::k_connected_event.size(), 32u);
    EXPECT_EQ(chrome::k_disconnected_event.size(), 33u);
}

}  // namespace
