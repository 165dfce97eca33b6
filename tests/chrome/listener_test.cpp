#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/requests.hpp"

#include <sys/stat.h>

#include <optional>
#include <thread>

#include "chrome/link_harness.hpp"
#include "fixtures/as_test_user.hpp"
#include "fixtures/eventually.hpp"
#include "platform/runtime.hpp"

namespace {

namespace chrome = brind::chrome;
using brind::chrome_test::connect_to;
using brind::chrome_test::dev_origin;
using brind::chrome_test::hello;
using brind::chrome_test::LogLines;
using namespace std::chrono_literals;

class ChromeListenerReach : public ::testing::Test {
protected:
    void SetUp() override { chrome::reset_chrome_link_state_for_tests(); }
    void TearDown() override {
        if (listener_) listener_->stop();
        chrome::reset_chrome_link_state_for_tests();
    }
    void start() { listener_ = chrome::serve_chrome_socket({data_, log_.sink(), chrome::built_in_extension_ids()}); }
    std::filesystem::path socket() const { return data_ / "chrome.sock"; }
    std::string token() const { return *brind::files::read_file(data_ / "chrome.token"); }

    brind::testing::TempDir scratch_{"brind-chrome-reach"};
    std::filesystem::path data_ = scratch_.path() / "data";
    LogLines log_;
    std::shared_ptr<chrome::ChromeListener> listener_;
};

// What a client hears after it has spoken: the listener's answer frame, or the end.
std::string answer_to(int fd) {
    auto read = chrome::read_frame(fd, 4096, std::chrono::steady_clock::now() + 20s);
    if (auto* body = std::get_if<std::string>(&read)) return *body;
    if (std::holds_alternative<chrome::FrameEnd>(read)) return "closed";
    // A socket closed with our hello still unread in it resets the connection.
    const auto& error = std::get<brind::Error>(read).message();
    return error == brind::os_error_text(ECONNRESET) ? "closed" : error;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(ChromeListenerReach, OnlyThisStartsHostBecomesTheLink) {
    start();
    EXPECT_EQ(mode_of(socket()), 0600u);
    EXPECT_EQ(mode_of(data_ / "chrome.token"), 0600u);
    const std::string secret = token();
    ASSERT_EQ(secret.size(), 64u);

    struct Case {
        const char* name;
        std::string first;  // the client's first frame; empty: it stays silent
        std::string heard;
    };
    const std::vector<Case> cases = {
        {"an answer instead of the hello", R"({"id":1,"ok":true})", "closed"},
        {"a wrong token", hello(std::string(64, '0'), dev_origin()), "closed"},
        {"the token one byte short", hello(secret.substr(0, 63), dev_origin()), "closed"},
        {"the token with another origin", hello(secret, "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"), "closed"},
        {"the token with a stray member", chrome::link_json({{"hello", secret}, {"origin", dev_origin()}, {"x", 1}}), "closed"},
        {"two seconds of silence", "", "closed"},
        {"the right hello", hello(secret, dev_origin()), R"({"hello":"ok"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = connect_to(socket());
        ASSERT_TRUE(fd);
        if (!c.first.empty()) {
            ASSERT_TRUE(chrome::write_frame_bytes(fd.get(), chrome::encode_frame(c.first)));
        }
        EXPECT_EQ(answer_to(fd.get()), c.heard);
        const bool linked = c.heard != "closed";
        EXPECT_TRUE(brind::testing::eventually([&] { return chrome::current_link().has_value() == linked; }));
        if (!linked) continue;
        // Only now do requests go to it.
        brind::runtime::CancelFlag stop;
        std::thread ask([&] { (void)chrome::ask_chrome_extension("s", "text", {}, stop, false); });
        auto request = chrome::read_frame(fd.get(), 4096, std::chrono::steady_clock::now() + 20s);
        stop.raise();
        ask.join();
        ASSERT_TRUE(std::holds_alternative<std::string>(request));
        EXPECT_NE(std::get<std::string>(request).find(R"("action":"text")"), std::string::npos);
    }
}

// Of what a linked host sends, bodies that are no JSON document are dropped and reading goes
// on; the answer after them, a long string with escapes and non-ASCII text in it as page text
// and pictures bring, reaches its request whole.
TEST_F(ChromeListenerReach, BodiesThatAreNoDocumentAreDroppedAndTheAnswerAfterThemArrives) {
    start();
    auto fd = connect_to(socket());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(chrome::write_frame_bytes(fd.get(), chrome::encode_frame(hello(token(), dev_origin()))));
    ASSERT_EQ(answer_to(fd.get()), R"({"hello":"ok"})");
    ASSERT_TRUE(brind::testing::eventually([] { return chrome::current_link().has_value(); }));

    brind::runtime::CancelFlag stop;
    std::optional<brind::Result<nlohmann::json>> answer;
    std::thread ask([&] { answer = chrome::ask_chrome_extension("s", "text", {}, stop, false); });
    auto request = chrome::read_frame(fd.get(), 4096, std::chrono::steady_clock::now() + 20s);
    const auto* body = std::get_if<std::string>(&request);
    const std::string id = body ? nlohmann::json::parse(*body)["id"].dump() : "0";
    const std::string long_run(200'000, 'A');
    const std::string answer_of = R"({"id":)" + id + R"(,"ok":true,"result":)";
    for (const std::string& frame : {std::string(), std::string("not json"), answer_of + R"("x"} x)",
                                     R"({"id":)" + id + R"(,"ok":false,"ok":true,"result":"twice"})",
                                     answer_of + "\"raw \x01\"}", answer_of + R"("bad \x41"})",
                                     answer_of + "\"" + long_run + R"(\\\"\u00e9\n\ud83d\ude00 café"})"})
        EXPECT_TRUE(chrome::write_frame_bytes(fd.get(), chrome::encode_frame(frame)));
    if (!body) stop.raise();
    ask.join();
    ASSERT_TRUE(body);
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
    const std::string got = (*answer)->is_string() ? (*answer)->get<std::string>() : (*answer)->dump();
    EXPECT_TRUE(got == long_run + "\\\"\u00e9\n\U0001F600 caf\u00e9") << got.substr(0, 40) << " (" << got.size() << " bytes)";
}

// Another user's process is closed before it can say anything, even where the file's
// permissions would let it in.
TEST_F(ChromeListenerReach, AnotherUsersClientIsClosed) {
    if (::geteuid() != 0 || !brind::testing::test_user_ids())
        GTEST_SKIP() << "needs root and the user " << brind::testing::k_test_user << " (scripts/setup makes it)";
    start();
    std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(data_, std::filesystem::perms(0755));
    std::filesystem::permissions(socket(), std::filesystem::perms(0666));
    const std::string secret = token();
    const std::string path = socket().string();
    auto heard = brind::testing::run_as_test_user([&] {
        auto fd = connect_to(path);
        if (!fd) return std::string("no connection");
        (void)chrome::write_frame_bytes(fd.get(), chrome::encode_frame(hello(secret, dev_origin())));
        return answer_to(fd.get());
    });
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, "closed");
    EXPECT_FALSE(chrome::current_link());
}

TEST_F(ChromeListenerReach, WhatIsAtThePathBeforeBinding) {
    std::filesystem::create_directories(data_);
    {
        // A socket file left by a run that crashed: replaced.
        brind::process::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    start();
    EXPECT_TRUE(connect_to(socket()));
    EXPECT_TRUE(log_.taken().empty());
    listener_->stop();

    // Anything else stays, and the listener says why it does not listen.
    std::filesystem::remove(socket());
    ASSERT_TRUE(brind::files::write_file_plain(socket(), "keep me"));
    start();
    EXPECT_EQ(*brind::files::read_file(socket()), "keep me");
    EXPECT_EQ(log_.taken(), std::vector<std::string>{"chrome bridge: not listening (Address already in use (os error 98))"});
}

TEST_F(ChromeListenerReach, ASocketPathOverTheLimitIsNotListenedOn) {
    data_ = scratch_.path() / std::string(100, 'd');
    ASSERT_GT((data_ / "chrome.sock").string().size(), 107u);
    start();
    const auto lines = log_.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("chrome bridge: not listening (")) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(data_ / "chrome.token"));
}

}  // namespace
