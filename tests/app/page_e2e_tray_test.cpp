// End to end through the real page, the window's life around the chat: the page the
// watchdog reloads comes back with its chat, closing goes to the tray only where one can bring
// the window back, start-up notices show once, and saving a key waits for the keyring.
#include "app/page_session.hpp"
#include "app/private_bus.hpp"
#include "app/page_end_to_end.hpp"
#include "platform/dbus.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

using namespace brind::page_testing;

// The back end reloads a page that stops answering and names the chat it showed: the page
// comes back with that chat's messages and history, and a turn that still runs goes on in it.
TEST_F(PageEndToEnd, ChatComesBackAfterTheWatchdogReloadsThePage) {
    // Its own program: it starts with a short watchdog limit on the command line.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (last_user_text(req) == "Take your time") return streamed({"Thinking ", "it over"}, /*stall_after=*/true);
        return streamed({"Hello from ", "the **loopback** model."});
    });
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    // 3 s of silence counts as a frozen page here.
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model, {"--watchdog-stale-ms=3000"}));
    Screenshot shot{wd, "recovered"};

    type_and_send(wd, "Say hello");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done')"));
    type_and_send(wd, "Take your time");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Thinking it")));
    const std::string session = chat_session(wd);
    ASSERT_TRUE(wait_js(wd, "(sessionStorage.getItem('brind.chat.' + arguments[0]) || '').includes('Thinking it')", {session}));

    // The page's script stops answering for longer than the watchdog waits for a beat (3 s
    // of silence, seen within one 2 s tick, as 15 s are by default), and ends before a second
    // reaction (8 s after the first) is due.
    js(wd, "window.__before_reload = true;"
           "setTimeout(() => { const end = Date.now() + 9000; while (Date.now() < end) {} }, 50);");
    ASSERT_TRUE(WebDriver::wait_until(
        [&] {
            return js(wd, "return window.__before_reload === undefined && "
                          "!!document.querySelector('#view-chat .chat-host[data-session]');") == true;
        },
        std::chrono::seconds(90)))
        << "the page was not reloaded";

    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host').dataset.session === arguments[0]", {session}));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .log > .msg.user')].map((m) => m.textContent);"),
              json({"Say hello", "Take your time"}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .reply-text strong')"));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .msg.assistant .reply-text').textContent;"),
              "Hello from the loopback model.");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .stop').hidden;"), false);

    // The restored turn still belongs to the running one: Stop ends it there.
    js(wd, "document.querySelector('#view-chat .stop').click();");
    const std::string last_state = "[...document.querySelectorAll('#view-chat .msg.assistant')].pop().querySelector('.turn-state')";
    ASSERT_TRUE(wait_js(wd, last_state + ".classList.contains('cancelled')"));
    model.release();

    // The next turn carries the restored history.
    type_and_send(wd, "Once more");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .msg.assistant .turn-state.done').length === 2"));
    bool saw_history = false;
    std::string bodies;
    for (const auto& req : model.requests())
        if (last_user_text(req) == "Once more") {
            saw_history = req.body.find("Say hello") != std::string::npos && req.body.find("Hello from the") != std::string::npos;
            bodies += req.body.substr(0, 4000) + "\n";
        }
    EXPECT_TRUE(saw_history) << "the turn after the reload did not carry the chat's history; it asked:\n" << bodies;
}

// Without a tray nothing could bring a hidden window back: closing it closes it, and a copy
// started for the tray shows its window anyway. With a tray, closing hides the window and
// the tray start keeps it hidden.
TEST_F(PageEndToEnd, ClosingHidesTheWindowOnlyWhenATrayCanBringItBack) {
    // Its own program: closing the window may end the program.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    json tray = wd.invoke("tray_available");
    const bool has_tray = tray["ok"] == true && tray["value"] == true;
    ASSERT_TRUE(wait_js(wd, "document.visibilityState === 'visible'"));

    js(wd, "window.__brind.__emit('window-close-requested', { label: 'main' });");
    if (has_tray) {
        EXPECT_TRUE(wait_js(wd, "document.visibilityState === 'hidden'"));
    } else {
        EXPECT_TRUE(WebDriver::wait_until([&] { return wd.get("/title").is_null(); })) << "the window is still open";
    }
}

TEST_F(PageEndToEnd, StartedForTheTrayShowsTheWindowWhenThereIsNoTray) {
    // Its own program: it is started for the tray (--tray).
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE, {"--tray"}));
    json tray = wd.invoke("tray_available");
    const bool has_tray = tray["ok"] == true && tray["value"] == true;
    // Without a tray to bring it back, a tray start does not count as one.
    ASSERT_EQ(wd.invoke("started_in_tray"), (json{{"ok", true}, {"value", has_tray}}));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .chat-host[data-session]')"));
    ASSERT_TRUE(wait_js(wd, k_started));
    if (has_tray) {
        EXPECT_EQ(js(wd, "return document.visibilityState;"), "hidden");
    } else {
        EXPECT_TRUE(wait_js(wd, "document.visibilityState === 'visible'"));
    }
}

// A settings file that cannot be read is kept aside and the start says so: the page shows
// the back end's start-up notice once, and not again after a reload.
TEST_F(PageEndToEnd, StartupNoticesAreShownOnce) {
    // Its own program: its first start reads a settings file that cannot be read.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-e2e");
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, "http://127.0.0.1:9/v1", {.settings = "{\"provider\": "})));
    Screenshot shot{wd, "startup_notices"};
    const std::string toasts = "[...document.querySelectorAll('#notices .notice-toast span')].map((t) => t.textContent)";
    ASSERT_TRUE(wait_js(wd, toasts + ".some((t) => /settings/i.test(t))"));
    EXPECT_EQ(js(wd, "return " + toasts + ".length;"), 1) << js(wd, "return " + toasts + ";").dump();

    js(wd, "window.__before_reload = true; location.reload();");
    ASSERT_TRUE(wait_js(wd, "window.__before_reload === undefined && " + k_started));
    EXPECT_EQ(js(wd, "return " + toasts + ";"), json::array());
}


// Saving a key may wait for the keyring (an unlock prompt): the page says so beside the key
// field, and when the keyring fails the field keeps what was typed, for another try. The
// keyring here takes the name of the secret service and never answers, then leaves.
TEST_F(PageEndToEnd, SavingAKeyShowsTheKeyringWaitAndKeepsTheKeyWhenItFails) {
    // Its own program: it runs on a session bus of the test's own.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-e2e");
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, "http://127.0.0.1:9/v1", {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}})));
    Screenshot shot{wd, "keyring_wait"};
    ASSERT_TRUE(wait_js(wd, k_started));

    auto keyring = brind::dbus::Connection::open_address(bus.address());
    ASSERT_TRUE(keyring) << keyring.error().long_form();
    auto request = brind::dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                     "RequestName");
    brind::dbus::Writer w(request);
    w.string("org.freedesktop.secrets").uint32(4);  // do not queue
    ASSERT_TRUE((*keyring)->call(request, w)) << "could not take the secret service's name";

    const std::string key = "sk-loop-0123456789abcdef";
    js(wd, R"JS(
        document.getElementById('tab-settings').click();
        document.getElementById('settings-key').value = arguments[0];
        document.getElementById('settings-save-key').click();
    )JS", {key});
    auto asked = (*keyring)->wait_for([](const brind::dbus::Message& m) { return m.interface().starts_with("org.freedesktop.Secret"); },
                                      std::chrono::seconds(30));
    ASSERT_TRUE(asked && asked->has_value()) << "the secret service was never asked";
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-key-wait').textContent === 'Waiting for the keyring…'"));
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key').value;"), key);

    // The keyring goes away without answering: the save fails.
    keyring->reset();
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.key-errors .error')"));
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key-wait').textContent;"), "");
    EXPECT_EQ(js(wd, "return document.getElementById('settings-key').value;"), key);
    EXPECT_EQ(js(wd, "return document.getElementById('settings-save-key').disabled;"), false);
}
