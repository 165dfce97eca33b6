// The page's Chrome commands through the dispatcher, with a recording events sink, stand-in
// links whose far end is the test, and a scripted stand-in of the page's cloud channel.
#include "chrome/chrome_commands.hpp"
#include "chrome/cloud_relay.hpp"
#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/requests.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "chrome/fake_link.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

namespace {

namespace chrome = brind::chrome;
namespace fs = std::filesystem;
using brind::chrome_test::EventLog;
using brind::chrome_test::FakeLink;
using nlohmann::json;
using namespace std::chrono_literals;

// The threads of this process, from /proc.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

class ChromeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("XDG_DATA_HOME", nullptr);
        chrome::reset_chrome_link_state_for_tests();
        chrome::reset_request_ids_for_tests();
        brind::chrome_test::store_events_in(log_);
        services_->chrome_open = open_;
        chrome::register_chrome_commands(dispatcher_);
    }
    void TearDown() override {
        {
            std::lock_guard lock(log_->mutex);
            log_->react = nullptr;
        }
        chrome::reset_chrome_link_state_for_tests();
        brind::testing::eventually([] { return chrome::running_caption_senders() == 0; }, 20s);
    }

    brind::shell::ReplyOutcome call(const std::string& name, json args = json::object()) {
        return brind::testing::call_command(dispatcher_, name, std::move(args));
    }
    std::vector<std::pair<std::string, json>> events_named(const std::string& name) {
        std::vector<std::pair<std::string, json>> out;
        for (auto& e : log_->taken())
            if (e.first == name) out.push_back(e);
        return out;
    }
    void react(std::function<void(const std::string&, const json&)> fn) {
        std::lock_guard lock(log_->mutex);
        log_->react = std::move(fn);
    }

    brind::testing::TempDir home_{"brind-chrome-cmds"};
    brind::testing::ScopedEnv env_;
    std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
    std::shared_ptr<chrome::ChromeOpenSettings> open_ = std::make_shared<chrome::ChromeOpenSettings>();
    std::shared_ptr<brind::commands::Services> services_ = std::make_shared<brind::commands::Services>();
    brind::commands::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }, services_};
};

TEST_F(ChromeCommands, TheSixCommandsBelongToChromeAndRefuseWrongArgumentTypes) {
    for (const char* name :
         {"chrome_caption", "chrome_panel", "chrome_open", "chrome_skip", "chrome_cloud", "chrome_cloud_frame"})
        EXPECT_EQ(dispatcher_.attached_by(name), "chrome") << name;
    struct Case {
        const char* name;
        json args;
        const char* starts;
    };
    const std::vector<Case> cases = {
        {"chrome_caption", {{"sessionId", 3}, {"text", "x"}}, "invalid args `sessionId` for command `chrome_caption`"},
        {"chrome_caption", {{"sessionId", "s"}}, "invalid args `text` for command `chrome_caption`"},
        {"chrome_open", {{"store", "yes"}}, "invalid args `store` for command `chrome_open`"},
        {"chrome_cloud", {{"online", 1}}, "invalid args `online` for command `chrome_cloud`"},
        {"chrome_cloud", json::object(), "invalid args `online` for command `chrome_cloud`"},
        {"chrome_panel", json::object(), "invalid args `message` for command `chrome_panel`"},
        {"chrome_cloud_frame", json::object(), "invalid args `frame` for command `chrome_cloud_frame`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call(c.name, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.starts)) << reply.value;
    }
    EXPECT_FALSE(chrome::chrome_cloud_online());
    EXPECT_FALSE(chrome::chrome_link_connected());
}

TEST_F(ChromeCommands, CloudOnlineWhileASocketLinkIsUpWaitsForThatLinkToEnd) {
    auto socket = std::make_unique<FakeLink>([](const json&) { return std::nullopt; });
    ASSERT_TRUE(call("chrome_cloud", {{"online", true}}).ok);
    EXPECT_TRUE(chrome::chrome_cloud_online());
    ASSERT_TRUE(chrome::current_link());
    EXPECT_EQ(chrome::current_link()->id, socket->id());
    socket->close();
    auto link = chrome::current_link();
    ASSERT_TRUE(link) << "the cloud link starts as soon as the socket link ends";
    EXPECT_TRUE(link->cloud);
    EXPECT_GT(link->id, socket->id());
    EXPECT_TRUE(chrome::chrome_link_connected());
    // Online again while the cloud link is up, or offline with no link: nothing changes.
    ASSERT_TRUE(call("chrome_cloud", {{"online", true}}).ok);
    EXPECT_EQ(chrome::current_link()->id, link->id);
    ASSERT_TRUE(call("chrome_cloud", {{"online", false}}).ok);
    EXPECT_FALSE(chrome::chrome_link_connected());
    ASSERT_TRUE(call("chrome_cloud", {{"online", false}}).ok);
    EXPECT_FALSE(chrome::chrome_link_connected());
}

// The page's side of the relay: it takes chrome-cloud-send events and answers the way the
// script says, through chrome_cloud_frame.
TEST_F(ChromeCommands, TheCloudRelayCarriesRequestsAndAnswersThroughThePage) {
    enum class Script { answer, drop, duplicate, delay, after_offline, after_socket };
    std::atomic<Script> script{Script::answer};
    std::promise<json> held_promise;
    auto held = held_promise.get_future().share();
    std::atomic<bool> held_once{false};
    react([&](const std::string& event, const json& payload) {
        if (event != chrome::k_cloud_send_event || !payload.contains("id")) return;
        const json reply = {{"id", payload["id"]}, {"ok", true}, {"result", {{"echo", payload["args"]}}}};
        switch (script.load()) {
            case Script::answer: (void)call("chrome_cloud_frame", {{"frame", reply}}); break;
            case Script::duplicate:
                (void)call("chrome_cloud_frame", {{"frame", reply}});
                (void)call("chrome_cloud_frame", {{"frame", reply}});
                break;
            case Script::drop: break;
            case Script::delay:
                std::thread([this, reply] {
                    std::this_thread::sleep_for(300ms);
                    (void)call("chrome_cloud_frame", {{"frame", reply}});
                }).detach();
                break;
            case Script::after_offline:
            case Script::after_socket:
                if (!held_once.exchange(true)) held_promise.set_value(reply);
                break;
        }
    });
    ASSERT_TRUE(call("chrome_cloud", {{"online", true}}).ok);
    ASSERT_TRUE(chrome::current_link() && chrome::current_link()->cloud);
    brind::runtime::CancelFlag stop;
    auto ask = [&](int n) { return chrome::ask_chrome_extension("chat-1", "read", {{"n", n}}, stop, false); };

    auto answered = ask(1);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ((*answered)["echo"]["n"], 1);
    // The event's payload is exactly the envelope a socket link would have carried.
    auto sends = events_named(std::string(chrome::k_cloud_send_event));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].second["action"], "read");
    EXPECT_EQ(sends[0].second["session"], "chat-1");

    script = Script::duplicate;
    auto twice = ask(2);
    ASSERT_TRUE(twice);
    EXPECT_EQ((*twice)["echo"]["n"], 2);
    script = Script::delay;
    auto late = ask(3);
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["echo"]["n"], 3);
    EXPECT_EQ(chrome::pending_answer_count(), 0u);

    // The page went offline while the answer was on its way: the request ends as not connected,
    // and the answer that arrives afterwards finds nobody.
    script = Script::after_offline;
    auto offline = std::async(std::launch::async, [&] { return ask(4); });
    ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(call("chrome_cloud", {{"online", false}}).ok);
    auto ended = offline.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), chrome::k_not_connected_text);
    EXPECT_TRUE(call("chrome_cloud_frame", {{"frame", held.get()}}).ok);
    EXPECT_EQ(chrome::pending_answer_count(), 0u);

    // A socket link takes over while a request sent over the relay waits: its answer still
    // arrives through chrome_cloud_frame, while a panel message from that Chrome is not heard.
    std::promise<json> second_promise;
    held = second_promise.get_future().share();
    held_once = false;
    held_promise = std::move(second_promise);
    script = Script::after_socket;
    ASSERT_TRUE(call("chrome_cloud", {{"online", true}}).ok);
    auto waiting = std::async(std::launch::async, [&] { return ask(5); });
    ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    FakeLink socket([](const json&) { return std::nullopt; });
    EXPECT_FALSE(chrome::current_link()->cloud);
    ASSERT_TRUE(call("chrome_cloud_frame", {{"frame", {{"panel", {{"type", "status"}}}}}}).ok);
    ASSERT_TRUE(call("chrome_cloud_frame", {{"frame", held.get()}}).ok);
    auto after = waiting.get();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ((*after)["echo"]["n"], 5);
    EXPECT_TRUE(events_named("chrome-panel").empty());

    // A dropped answer runs into the answer limit (on a manual clock).
    socket.close();
    ASSERT_TRUE(chrome::current_link() && chrome::current_link()->cloud) << "the relay is still online";
    script = Script::drop;
    brind::testing::ScopedManualClock clock;
    auto dropped = std::async(std::launch::async, [&] { return ask(6); });
    ASSERT_TRUE(brind::testing::eventually([] { return chrome::pending_answer_count() == 1; }, 20s));
    clock.advance(chrome::k_answer_limit + 1s);
    auto timed_out = dropped.get();
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().message().find("did not answer request"), std::string::npos);
}

TEST_F(ChromeCommands, CloudFramesWhileTheCloudLinkIsCurrentReachThePage) {
    ASSERT_TRUE(call("chrome_cloud", {{"online", true}}).ok);
    ASSERT_TRUE(call("chrome_cloud_frame", {{"frame", {{"panel", {{"type", "status"}}}}}}).ok);
    auto panels = events_named("chrome-panel");
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].second, (json{{"type", "status"}}));
    // Unroutable frames are dropped without a trace.
    for (const json& frame : {json(7), json("x"), json::array(), json{{"other", 1}}, json{{"id", "nine"}}})
        EXPECT_TRUE(call("chrome_cloud_frame", {{"frame", frame}}).ok) << frame;
    EXPECT_EQ(events_named("chrome-panel").size(), 1u);
}

TEST_F(ChromeCommands, TheCloudForwarderDropsShortAndUnparsableBlocks) {
    auto [sender, receiver] = brind::runtime::make_channel<std::string>();
    std::thread forwarder(chrome::forward_cloud_frames, std::move(receiver));
    sender.send(std::string(4, '\0'));  // exactly the length: an empty body
    sender.send("ab");
    sender.send(chrome::encode_frame("{not json"));
    sender.send(chrome::encode_frame(R"({"id":4,"action":"read"})"));
    sender.reset();
    forwarder.join();  // ends once the queue is closed and drained
    auto sends = events_named(std::string(chrome::k_cloud_send_event));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].second["id"], 4);
}

TEST_F(ChromeCommands, PanelMessagesGoOutWhenLinkedAndUpToTheLimit) {
    ASSERT_TRUE(call("chrome_panel", {{"message", {{"type", "status"}}}}).ok);  // no link: dropped
    FakeLink link([](const json&) { return std::nullopt; });
    // {"panel":"…"} is 12 bytes around the string.
    const std::size_t fits = chrome::k_chrome_message_limit - 12;
    auto over = call("chrome_panel", {{"message", std::string(fits + 1, 'a')}});
    ASSERT_TRUE(over.ok);
    EXPECT_TRUE(over.value.is_null());
    ASSERT_TRUE(call("chrome_panel", {{"message", std::string(fits, 'b')}}).ok);
    ASSERT_TRUE(call("chrome_panel", {{"message", {{"chats", json::array()}}}}).ok);
    ASSERT_TRUE(brind::testing::eventually([&] { return link.requests().size() == 2; }, 20s));
    const auto sent = link.requests();
    EXPECT_EQ(sent[0]["panel"].get<std::string>().size(), fits);
    EXPECT_EQ(sent[1], (json{{"panel", {{"chats", json::array()}}}}));
}

TEST_F(ChromeCommands, OpenStartsTheFirstChromeThereIsOrElseTheStorePage) {
    const fs::path dir = home_.path() / "bin";
    fs::create_directories(dir);
    const fs::path record = home_.path() / "started.txt";
    const fs::path stub = dir / "chrome";
    ASSERT_TRUE(brind::files::write_file_atomically(
        stub, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" + record.string() + "'\nprintf '\\n' >> '" + record.string() + "'\n",
        0755));
    std::vector<std::string> opened;
    std::mutex opened_mutex;
    open_->store_page = "https://store.example/detail/x";
    open_->open_in_browser = [&](std::string_view url) -> brind::Result<void> {
        std::lock_guard lock(opened_mutex);
        opened.emplace_back(url);
        if (url.empty()) return brind::fail("nothing to open");
        return {};
    };
    const auto lines = [&] {
        auto text = brind::files::read_file(record);
        return text ? *text : std::string();
    };

    // None of the programs exists (a folder is no program): the store page opens in any case.
    open_->executables = {dir / "missing", dir};
    chrome::set_chrome_not_now_at(std::chrono::steady_clock::now());
    auto reply = call("chrome_open", {{"store", false}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(opened, (std::vector<std::string>{"https://store.example/detail/x"}));
    EXPECT_FALSE(chrome::chrome_not_now_at()) << "Open Chrome forgets the Not now";

    // A link to the stub counts (links are followed); store true hands it the store page.
    fs::create_symlink(stub, dir / "linked");
    open_->executables = {dir / "missing", dir / "linked"};
    ASSERT_TRUE(call("chrome_open", {{"store", true}}).ok);
    ASSERT_TRUE(call("chrome_open", {{"store", false}}).ok);
    // The two children write in their own order.
    ASSERT_TRUE(brind::testing::eventually([&] { return std::ranges::count(lines(), '\n') == 2; }, 20s)) << lines();
    EXPECT_NE(lines().find("1|https://store.example/detail/x|\n"), std::string::npos) << lines();
    EXPECT_NE(lines().find("0|\n"), std::string::npos) << lines();
    EXPECT_EQ(opened.size(), 1u) << "a Chrome that started needs no fallback";

    // The browser whose profile has the extension is started before the others.
    const fs::path chromium = dir / "chromium";
    ASSERT_TRUE(brind::files::write_file_atomically(
        chromium, "#!/bin/sh\nprintf 'chromium\\n' >> '" + record.string() + "'\n", 0755));
    open_->executables = {dir / "linked", chromium};
    open_->browsers = {{".config/google-chrome", {dir / "linked"}}, {".config/chromium", {chromium}}};
    fs::create_directories(home_.path() / ".config/chromium/Default/Extensions" / std::string(chrome::store_extension_id()));
    ASSERT_TRUE(call("chrome_open", {{"store", false}}).ok);
    ASSERT_TRUE(brind::testing::eventually([&] { return lines().find("chromium\n") != std::string::npos; }, 20s)) << lines();
    EXPECT_EQ(std::ranges::count(lines(), '\n'), 3) << lines();

    // The fallback opener's failure is the command's error.
    open_->executables.clear();
    open_->store_page.clear();
    open_->open_in_browser = [](std::string_view) -> brind::Result<void> { return brind::fail("no opener here"); };
    auto failed = call("chrome_open", {{"store", true}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "no opener here");
    EXPECT_TRUE(chrome::default_store_page().starts_with("https://chromewebstore.google.com/detail/"));
}

// The shipped extension folder: allowed as built in where the build names its id; in a build
// that names the store's alone, offered, and allowed once the user says so.
TEST_F(ChromeCommands, AllowingTheShippedExtensionRegistersItOnTheUsersSayOnly) {
    const json shipped = std::string(chrome::shipped_extension_id());
    EXPECT_EQ(call("chrome_allow_extension", {{"allow", false}}).value, (json{{"allowed", true}, {"id", shipped}}));
    env_.set("BRIND_CHROME_STORE_ONLY", "1");
    EXPECT_EQ(call("chrome_allow_extension", {{"allow", false}}).value, (json{{"allowed", false}, {"id", shipped}}));
    EXPECT_FALSE(fs::exists(home_.path() / ".config/google-chrome/NativeMessagingHosts"));
    EXPECT_FALSE(call("chrome_allow_extension", {{"allow", "yes"}}).ok);
    const auto allowed = call("chrome_allow_extension", {{"allow", true}});
    ASSERT_TRUE(allowed.ok) << allowed.value;
    EXPECT_EQ(allowed.value, (json{{"allowed", true}, {"id", shipped}}));
    const auto manifest = json::parse(*brind::files::read_file(
        home_.path() / ".config/google-chrome/NativeMessagingHosts/com.brindlemarsh.chrome.json"));
    EXPECT_EQ(manifest["allowed_origins"], (json{chrome::extension_origin(chrome::store_extension_id()),
                                                 chrome::extension_origin(chrome::shipped_extension_id())}));
    EXPECT_EQ(call("chrome_allow_extension", {{"allow", false}}).value["allowed"], true);
}

TEST_F(ChromeCommands, SkipHoldsTheCardBackAndOpenLetsItShowAgain) {
    ASSERT_TRUE(call("chrome_skip").ok);
    ASSERT_TRUE(chrome::chrome_not_now_at());
    brind::runtime::CancelFlag stop;
    auto held = chrome::ask_chrome_extension("chat-2", "read", json::object(), stop, true);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), chrome::k_not_now_text);
    EXPECT_TRUE(events_named("chrome-needed").empty());

    // Within the 45 seconds of the Not now, Open Chrome makes the next request show the card.
    open_->executables.clear();
    open_->open_in_browser = [](std::string_view) -> brind::Result<void> { return {}; };
    ASSERT_TRUE(call("chrome_open", {{"store", false}}).ok);
    react([&](const std::string& event, const json& payload) {
        if (event == "chrome-needed" && payload["waiting"] == true) stop.raise();
    });
    auto shown = chrome::ask_chrome_extension("chat-2", "read", json::object(), stop, true);
    EXPECT_FALSE(shown);
    EXPECT_EQ(events_named("chrome-needed").size(), 2u) << "the card showed and was taken down";
}

TEST_F(ChromeCommands, CaptionsNeedALinkAndKeepOneSenderPerChat) {
    const std::size_t threads_before = thread_count();
    ASSERT_TRUE(call("chrome_caption", {{"sessionId", "a"}, {"text", "nothing linked"}}).ok);
    EXPECT_EQ(chrome::running_caption_senders(), 0u);
    EXPECT_EQ(thread_count(), threads_before);

    // A stuck host: it takes requests and never answers.
    FakeLink stuck([](const json&) { return std::nullopt; });
    const auto caption = [&](const char* chat, int i) {
        auto reply = call("chrome_caption", {{"sessionId", chat}, {"text", std::string(chat) + std::to_string(i)}});
        ASSERT_TRUE(reply.ok);
        EXPECT_TRUE(reply.value.is_null());
    };
    caption("a", 0);
    caption("b", 0);
    ASSERT_TRUE(brind::testing::eventually([&] { return stuck.requests().size() == 2; }, 20s));
    for (int i = 1; i < 20; ++i) {
        caption("a", i);
        caption("b", i);
    }
    EXPECT_EQ(chrome::running_caption_senders(), 2u);
    EXPECT_LE(thread_count(), threads_before + 1 /* the link's reader */ + 2);
    std::this_thread::sleep_for(100ms);  // a sender that wrongly sent again would show here
    const auto first = stuck.requests();
    ASSERT_EQ(first.size(), 2u) << "one request in flight per chat";
    for (const auto& r : first) {
        EXPECT_EQ(r["action"], "caption");
        EXPECT_EQ(r["args"]["text"], r["session"].get<std::string>() + "0");
    }

    // Once chat a's request is answered, its sender sends only the newest text.
    const json& for_a = first[0]["session"] == "a" ? first[0] : first[1];
    chrome::dispatch_extension_message({{"id", for_a["id"]}, {"ok", true}, {"result", {{"shown", true}}}});
    ASSERT_TRUE(brind::testing::eventually([&] { return stuck.requests().size() == 3; }, 20s));
    const json next = stuck.requests()[2];
    EXPECT_EQ(next["session"], "a");
    EXPECT_EQ(next["args"]["text"], "a19");
    EXPECT_EQ(chrome::running_caption_senders(), 2u);
}

}  // namespace
