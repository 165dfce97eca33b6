#include "chrome/host.hpp"
#include "chrome/link.hpp"
#include "chrome/requests.hpp"

#include <future>

#include "chrome/link_harness.hpp"
#include "fixtures/eventually.hpp"
#include "platform/runtime.hpp"

namespace {

namespace chrome = brind::chrome;
using brind::chrome_test::data_folder_of;
using brind::chrome_test::HostChild;
using brind::chrome_test::StandInApp;
using nlohmann::json;
using namespace std::chrono_literals;

class ChromeHost : public ::testing::Test {
protected:
    void SetUp() override { chrome::reset_chrome_link_state_for_tests(); }
    void TearDown() override {
        if (listener_) listener_->stop();
        chrome::reset_chrome_link_state_for_tests();
    }
    void start_app() {
        listener_ = chrome::serve_chrome_socket({data_folder_of(xdg_.path()), nullptr, chrome::built_in_extension_ids()});
    }
    void stop_app() {
        listener_->stop();
        listener_.reset();
    }

    brind::testing::TempDir xdg_{"brind-chrome-host"};
    std::shared_ptr<chrome::ChromeListener> listener_;
};

// The host is silent while the application is away, says connected once it listens, relays a
// request and its answer, says disconnected when it goes, and connects again to the next start
// (which has a new secret).
TEST_F(ChromeHost, FollowsTheApplicationComingAndGoing) {
    HostChild host(xdg_.path());
    EXPECT_FALSE(host.next_frame(600ms)) << "nothing while the application is absent";
    host.send(R"({"id":1,"ok":true})");  // dropped: no connection yet

    start_app();
    EXPECT_EQ(host.next_frame(), std::string(chrome::k_connected_event));
    ASSERT_TRUE(brind::testing::eventually([] { return chrome::current_link().has_value(); }));

    brind::runtime::CancelFlag stop;
    auto asked = std::async(std::launch::async,
                            [&] { return chrome::ask_chrome_extension("s", "text", json::object(), stop, false); });
    const auto request = host.next_frame();
    ASSERT_TRUE(request);
    const json parsed = json::parse(*request);
    EXPECT_EQ(*request, chrome::link_json(parsed));
    host.send(R"({ "result": {"echo": true}, "ok": true, "id": )" + parsed["id"].dump() + "}");
    auto answer = asked.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, (json{{"echo", true}}));

    const std::string first_token = *brind::files::read_file(data_folder_of(xdg_.path()) / "chrome.token");
    stop_app();
    EXPECT_EQ(host.next_frame(), std::string(chrome::k_disconnected_event));
    EXPECT_FALSE(chrome::current_link());

    start_app();
    EXPECT_NE(*brind::files::read_file(data_folder_of(xdg_.path()) / "chrome.token"), first_token);
    EXPECT_EQ(host.next_frame(), std::string(chrome::k_connected_event));
    host.close_stdin();
    EXPECT_EQ(host.exit_code(), 0) << "standard input closed while connected";
}

TEST_F(ChromeHost, KeepsOversizedFramesFromTheExtension) {
    StandInApp app(data_folder_of(xdg_.path()));
    HostChild host(xdg_.path());
    ASSERT_TRUE(app.accept_host());
    ASSERT_EQ(host.next_frame(), std::string(chrome::k_connected_event));

    // The largest frame passes unchanged, byte for byte.
    const std::string largest(chrome::k_chrome_message_limit, 'z');
    app.send(largest);
    EXPECT_EQ(host.next_frame(), largest);

    const std::string text = R"("error":"the request is over Chrome's 1 MB limit")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":7,"pad":")", "{" + text + R"(,"id":7,"ok":false})"},
        {R"({"id":"x","pad":")", "{" + text + R"(,"id":"x","ok":false})"},
        {R"({"pad":")", "{" + text + R"(,"id":null,"ok":false})"},
        {R"(not json ")", "{" + text + R"(,"id":null,"ok":false})"},
    };
    for (const auto& [head, answer] : cases) {
        SCOPED_TRACE(head);
        const std::string tail = head.starts_with("{") ? "\"}" : "";
        const std::string body = head + std::string(chrome::k_chrome_message_limit + 1 - head.size() - tail.size(), 'p') + tail;
        app.send(body);
        EXPECT_EQ(app.next_frame(), answer);
    }
    // None of them reached the extension: the next thing it hears is this frame.
    app.send("{}");
    EXPECT_EQ(host.next_frame(), "{}");

    // Frames from the extension reach the application unchanged, the empty one too.
    host.send("");
    host.send(R"({"b": 1,"a":2})");
    EXPECT_EQ(app.next_frame(), "");
    EXPECT_EQ(app.next_frame(), R"({"b": 1,"a":2})");
}

TEST_F(ChromeHost, ABrokenFrameFromTheApplicationEndsOnlyThatConnection) {
    StandInApp app(data_folder_of(xdg_.path()));
    HostChild host(xdg_.path());
    ASSERT_TRUE(app.accept_host());
    ASSERT_EQ(host.next_frame(), std::string(chrome::k_connected_event));
    std::string over(4, '\0');
    const std::uint32_t n = chrome::k_max_frame_bytes + 1;
    std::memcpy(over.data(), &n, 4);
    app.send_raw(over);
    EXPECT_EQ(host.next_frame(), std::string(chrome::k_disconnected_event));
    ASSERT_TRUE(app.accept_host());
    EXPECT_EQ(host.next_frame(), std::string(chrome::k_connected_event));
}

TEST_F(ChromeHost, AlwaysExitsWithStatusZero) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(HostChild&)> act;
        bool app;
    };
    const std::vector<Case> cases = {
        {"standard output closed", {brind::chrome_test::dev_origin()}, [](HostChild& h) { h.close_stdout(); }, true},
        {"a prefix over the limit on input", {brind::chrome_test::dev_origin()},
         [](HostChild& h) {
             std::string over(4, '\0');
             const std::uint32_t n = chrome::k_max_frame_bytes + 1;
             std::memcpy(over.data(), &n, 4);
             h.send_raw(over);
         },
         false},
        {"input ends inside a frame", {brind::chrome_test::dev_origin()},
         [](HostChild& h) {
             h.send_raw(std::string("\x05\0", 2));
             h.close_stdin();
         },
         false},
        {"no origin: --chrome-native-host alone", {"--chrome-native-host"}, [](HostChild&) {}, true},
        {"an origin this build does not allow", {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
         [](HostChild&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostChild host(xdg_.path(), c.args);
        c.act(host);
        if (c.app) start_app();
        EXPECT_EQ(host.exit_code(), 0);
        if (listener_) stop_app();
    }
}

// A host whose environment names another data folder, or that was started for another
// extension, never reaches this application and tells the extension nothing.
TEST_F(ChromeHost, ElsewhereOrForAnotherExtensionNoEventEver) {
    start_app();
    brind::testing::TempDir other("brind-chrome-other");
    HostChild elsewhere(other.path());
    HostChild stranger(xdg_.path(), {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"});
    // Several attempts' worth of time for the first; the second has ended by then.
    EXPECT_FALSE(elsewhere.next_frame(1500ms));
    EXPECT_FALSE(stranger.next_frame(100ms));
    EXPECT_FALSE(chrome::current_link());

    // Once the user registered that extension in this data folder, the host and the listener
    // take it.
    ASSERT_TRUE(chrome::remember_extension_id(data_folder_of(xdg_.path()), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    HostChild registered(xdg_.path(), {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"});
    EXPECT_EQ(registered.next_frame(), std::string(chrome::k_connected_event));
    EXPECT_TRUE(brind::testing::eventually([] { return chrome::current_link().has_value(); }, 20s));
}

}  // namespace
