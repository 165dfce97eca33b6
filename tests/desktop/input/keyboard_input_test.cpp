// Keys and typing on a real Xvfb with openbox, read back by the input recorder window: the
// order of a combination's presses and releases, text under several layouts, the spare
// keycodes handed back, stops in the middle, and keyboards that lack a key or a free keycode.

#include "desktop/control/desktop_env.hpp"
#include "desktop/input_fixture.hpp"
#include "desktop/input/keyboard_input.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "tools/call/tool_context.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

namespace desktop = brind::desktop;
using brind::testing::buttons_down;
using brind::testing::eventually;
using brind::testing::HookedClock;
using brind::testing::InputRecorder;
using brind::testing::key_map;
using brind::testing::keys_down;
using brind::testing::RawX;
using brind::testing::UseClock;
using brind::testing::UseDisplay;
using brind::testing::x_tool;
using brind::testing::XServer;
using brind::testing::xmodmap;

std::optional<std::uint32_t> keyboard_active_window() {
    auto x = desktop::x11_connection();
    return x ? desktop::active_window_id(**x) : std::nullopt;
}

// One server, window manager and recorder for the suite; each case starts with an empty
// entry that holds the focus.
class Keyboard : public brind::testing::OnRecorderDesktop<Keyboard> {
public:
    static std::string recorder_geometry() { return "300x120+20+20"; }

protected:
    void SetUp() override {
        OnRecorderDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([] {
            if (keyboard_active_window() == recorder_->window()) return true;
            (void)desktop::request_window_activation(recorder_->window());
            return false;
        }));
        ASSERT_TRUE(recorder_->clear());
    }
    void TearDown() override { (void)x_tool(display(), {"setxkbmap", "us"}); }

    // The non-modifier key presses the recorder saw from `from` on.
    static std::size_t presses(std::size_t from) {
        std::size_t n = 0;
        for (const auto& e : recorder_->events(from, "key"))
            if (e["press"] == true) ++n;
        return n;
    }
};

TEST_F(Keyboard, ComboPressesInOrderAndReleasesInReverse) {
    HookedClock clock;
    std::vector<std::vector<std::uint16_t>> held_at_pauses;
    clock.on_sleep = [&](std::chrono::milliseconds) { held_at_pauses.push_back(desktop::held_keys()); };
    UseClock use(clock);
    const std::size_t from = recorder().mark();
    const std::uint16_t keys[] = {162, 160, 84};
    ASSERT_TRUE(desktop::press_key_combo(keys, brind::runtime::make_cancel_token()));
    using Held = std::vector<std::vector<std::uint16_t>>;
    EXPECT_EQ(held_at_pauses, (Held{{162}, {162, 160}, {162, 160, 84}}));
    EXPECT_TRUE(desktop::held_keys().empty());
    ASSERT_TRUE(eventually([&] { return recorder().events(from, "key").size() >= 6; }));
    std::vector<std::pair<bool, std::uint32_t>> seen;
    for (const auto& e : recorder().events(from, "key")) seen.emplace_back(e["press"], e["keysym"]);
    using Seen = std::vector<std::pair<bool, std::uint32_t>>;
    // Control_L, Shift_L and T down (T under Shift reads as the capital), then up in reverse.
    EXPECT_EQ(seen, (Seen{{true, 0xFFE3}, {true, 0xFFE1}, {true, 'T'}, {false, 'T'}, {false, 0xFFE1},
                          {false, 0xFFE3}}));
    EXPECT_EQ(keys_down(display()), "\n");
}

TEST_F(Keyboard, KeyNoKeyboardHasAndAKeyTheLayoutLost) {
    EXPECT_EQ(desktop::send_key_event(0x12, true).error().message(), "no key for 0x12 on this keyboard");
    // q taken off its key: Control goes down, q fails, and Control is let go again.
    xmodmap(display(), "keycode 24 =");
    const std::uint16_t keys[] = {162, 'Q'};
    auto pressed = desktop::press_key_combo(keys, brind::runtime::make_cancel_token());
    xmodmap(display(), "keycode 24 = q Q q Q");
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message(), "this keyboard layout has no key for 0x51");
    EXPECT_TRUE(desktop::held_keys().empty());
    EXPECT_EQ(keys_down(display()), "\n");
}

TEST_F(Keyboard, StopBetweenTheKeysOfACombination) {
    auto stop = brind::runtime::make_cancel_token();
    HookedClock clock;
    clock.on_sleep = [&](std::chrono::milliseconds) { stop->raise(); };
    UseClock use(clock);
    const std::size_t from = recorder().mark();
    const std::uint16_t keys[] = {162, 84};
    auto pressed = desktop::press_key_combo(keys, stop);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message(), "cancelled");
    EXPECT_TRUE(desktop::held_keys().empty());
    EXPECT_EQ(keys_down(display()), "\n");
    ASSERT_TRUE(eventually([&] { return recorder().events(from, "key").size() >= 2; }));
    const auto seen = recorder().events(from, "key");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["keysym"], 0xFFE3);
    EXPECT_EQ(seen[1]["press"], false);
}

TEST_F(Keyboard, LettersTabsAndLineEnds) {
    std::string letters;
    for (int i = 0; i < 300; ++i) letters += char((i % 2 ? 'a' : 'A') + i % 26);
    const std::string before = key_map(display());
    ASSERT_TRUE(desktop::type_text(letters, nullptr));
    EXPECT_TRUE(recorder().wait_text(letters)) << recorder().text();
    ASSERT_TRUE(recorder().clear());

    const std::size_t from = recorder().mark();
    ASSERT_TRUE(desktop::type_text("a\tb\r\nc\r\n", nullptr));
    EXPECT_TRUE(recorder().wait_text("abc")) << recorder().text();
    std::vector<std::uint32_t> pressed;
    for (const auto& e : recorder().events(from, "key"))
        if (e["press"] == true) pressed.push_back(e["keysym"]);
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{'a', 0xFF09, 'b', 0xFF0D, 'c', 0xFF0D}));
    EXPECT_EQ(key_map(display()), before);
}

// `count` characters, about a third of them outside the us layout.
std::string mixed_text(std::size_t count) {
    const char* pieces[] = {"Grüße", " ", "€", "a", "✓", "Z", "😀", "9", "ĳ", "~", "Ω", "@", "ø", "x", "й", "q", "é", "ß"};
    std::string out;
    for (std::size_t i = 0, n = 0; n < count; ++i) {
        const char* piece = pieces[(i * 7 + i / 5) % std::size(pieces)];
        if (n + brind::text::char_count(piece) > count) piece = "a";
        out += piece;
        n += brind::text::char_count(piece);
    }
    return out;
}

// A client reads a spare keycode's mapping when it comes to the key, so one that runs more
// than the restore wait behind the keys (a loaded machine) finds it cleared: a fixed wait of
// the design. Before each clear this clock waits until the recorder has taken every event
// sent so far (a motion sent after them has arrived), so the cases check the keys and the
// mappings, not the machine's load.
class CaughtUpClock : public HookedClock {
public:
    explicit CaughtUpClock(InputRecorder& recorder) {
        on_sleep = [&recorder, this](std::chrono::milliseconds d) {
            if (d != desktop::k_restore_wait) return;
            const int x = 150 + int(markers_++ % 2);
            EXPECT_TRUE(desktop::xtest_fake_input(desktop::k_motion_event, 0, std::int16_t(x), 120));
            EXPECT_TRUE(eventually([&] {
                const auto motion = recorder.events(recorder.mark() > 0 ? recorder.mark() - 1 : 0, "motion");
                return !motion.empty() && motion.back()["x"] == x;
            }));
        };
    }

private:
    std::uint64_t markers_ = 0;
};

// The short text and 4000 mixed characters arrive exactly, and the keyboard map is as before.
void type_under_layout(const std::string& display, InputRecorder& recorder, const char* layout) {
    CaughtUpClock clock(recorder);
    UseClock use(clock);
    (void)x_tool(display, {"setxkbmap", layout});
    const std::string before = key_map(display);
    for (const std::string& text : {std::string("Grüße € ✓ 😀 ĳ Ω"), mixed_text(4000)}) {
        ASSERT_TRUE(recorder.clear());
        ASSERT_TRUE(desktop::type_text(text, nullptr));
        EXPECT_TRUE(recorder.wait_text(text)) << recorder.text();
    }
    EXPECT_EQ(key_map(display), before);
    EXPECT_TRUE(desktop::bound_spare_keycodes().empty());
}

TEST_F(Keyboard, TextArrivesExactlyUnderUs) { type_under_layout(display(), recorder(), "us"); }
TEST_F(Keyboard, TextArrivesExactlyUnderDe) { type_under_layout(display(), recorder(), "de"); }
TEST_F(Keyboard, TextArrivesExactlyUnderFr) { type_under_layout(display(), recorder(), "fr"); }

// A client that takes a millisecond over each key falls far behind the keys: typing waits for
// its answer to a ping before each rebinding, so it reads every spare keycode while it still
// carries its character, and all of a long text arrives, with the real clock's waits alone.
TEST_F(Keyboard, ASlowClientGetsALongTextWhole) {
    InputRecorder slow(display(), {"--title", "slow recorder", "--geometry", "300x120+20+200", "--key-delay", "1"});
    ASSERT_NE(slow.window(), 0u);
    ASSERT_TRUE(eventually([&] {
        if (keyboard_active_window() == slow.window()) return true;
        (void)desktop::request_window_activation(slow.window());
        return false;
    }));
    ASSERT_TRUE(slow.clear());
    const std::string before = key_map(display());
    std::string text;
    while (brind::text::char_count(text) < 2500) text += "\u20ac\u00e5 \u00dcn\u00ef ";
    ASSERT_TRUE(desktop::type_text(text, nullptr));
    EXPECT_TRUE(slow.wait_text(text, std::chrono::seconds(25))) << brind::text::char_count(slow.text()) << " characters";
    EXPECT_EQ(key_map(display()), before);
}

TEST_F(Keyboard, NoFreeKeycodeAfterTheCharactersBeforeIt) {
    const std::string before = key_map(display());
    std::vector<std::string> filled;
    auto mapping = desktop::x11_keyboard_mapping();
    ASSERT_TRUE(mapping);
    for (std::uint8_t keycode : desktop::free_keycodes(*mapping)) {
        xmodmap(display(), "keycode " + std::to_string(keycode) + " = F30");
        filled.push_back("keycode " + std::to_string(keycode) + " =");
    }
    auto typed = desktop::type_text("ab€c", nullptr);
    for (const std::string& e : filled) xmodmap(display(), e);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "no free key to type '€' with");
    EXPECT_TRUE(recorder().wait_text("ab")) << recorder().text();
    EXPECT_EQ(key_map(display()), before);
}

TEST_F(Keyboard, InvalidTextGoesNowhere) {
    const std::size_t from = recorder().mark();
    auto typed = desktop::type_text("ok\xff\xfe", nullptr);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), desktop::k_invalid_text_text);
    ASSERT_TRUE(desktop::type_text("x", nullptr));
    ASSERT_TRUE(recorder().wait_text("x"));
    EXPECT_EQ(presses(from), 1u);
}

// The flag is raised before a marker motion of the same connection, so the recorder can show
// after the marker only the one key whose stop check passed before the flag went up. (Raised
// after the marker, a test thread descheduled between the two let the typist press on.)
TEST_F(Keyboard, StopWhileTypingLetsAtMostOneKeyThrough) {
    const std::string before = key_map(display());
    const std::string text = mixed_text(4000);
    auto stop = brind::runtime::make_cancel_token();
    // Each flush waits once after binding its spare keycodes: the third one says typing is
    // well under way.
    HookedClock clock;
    std::atomic<int> remaps{0};
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == desktop::k_remap_wait) ++remaps;
    };
    UseClock use(clock);
    brind::Result<void> typed;
    std::thread typist([&] { typed = desktop::type_text(text, stop); });
    const bool under_way = eventually([&] { return remaps >= 3; });
    ASSERT_TRUE(desktop::xtest_fake_input(desktop::k_motion_event, 0, 140, 120));
    stop->raise();
    ASSERT_TRUE(desktop::xtest_fake_input(desktop::k_motion_event, 0, 150, 120));
    typist.join();
    ASSERT_TRUE(under_way);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "cancelled");
    ASSERT_TRUE(eventually([&] {
        const auto motion = recorder().events(0, "motion");
        return !motion.empty() && motion.back()["x"] == 150;
    }));
    std::size_t marker = 0;
    const auto all = recorder().events();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]["type"] == "motion" && all[i]["x"] == 150 && all[i]["y"] == 120) marker = i;
    ASSERT_GT(marker, 0u);
    EXPECT_LE(presses(marker), 1u);
    EXPECT_EQ(keys_down(display()), "\n");
    EXPECT_TRUE(desktop::held_keys().empty());
    EXPECT_TRUE(desktop::bound_spare_keycodes().empty());
    EXPECT_EQ(key_map(display()), before);
}

// A stop raised inside a flush, once its spare keycodes are bound and before any of its keys
// went out: not one key of the flush is pressed (each key looks at the stop flag), and the
// keycodes are handed back.
TEST_F(Keyboard, AStopInsideAFlushPressesNoKeyOfIt) {
    const std::string before = key_map(display());
    auto stop = brind::runtime::make_cancel_token();
    HookedClock clock;
    std::atomic<bool> raised{false};
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        if (d != desktop::k_remap_wait || raised.exchange(true)) return;
        stop->raise();
        // A marker after the flag: any key the flush still sends comes after it.
        EXPECT_TRUE(desktop::xtest_fake_input(desktop::k_motion_event, 0, 160, 120));
    };
    brind::Result<void> typed;
    {
        UseClock use(clock);
        typed = desktop::type_text("\u20ac\u00e5 \u00dcn\u00ef abc", stop);
    }
    ASSERT_TRUE(raised.load());
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "cancelled");
    ASSERT_TRUE(eventually([&] {
        const auto motion = recorder().events(0, "motion");
        return !motion.empty() && motion.back()["x"] == 160;
    }));
    (void)desktop::xtest_fake_input(desktop::k_motion_event, 0, 170, 120);
    ASSERT_TRUE(eventually([&] {
        const auto motion = recorder().events(0, "motion");
        return !motion.empty() && motion.back()["x"] == 170;
    }));
    std::optional<std::size_t> marker;
    const auto all = recorder().events();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]["type"] == "motion" && all[i]["x"] == 160 && all[i]["y"] == 120) marker = i;
    ASSERT_TRUE(marker);
    EXPECT_EQ(presses(*marker), 0u);
    EXPECT_TRUE(desktop::bound_spare_keycodes().empty());
    EXPECT_EQ(key_map(display()), before);
}

TEST_F(Keyboard, RefusesKeysWhileItsOwnWindowIsActive) {
    EXPECT_TRUE(desktop::refuse_keys_to_own_window(nullptr));
    RawX raw(display());
    for (const char* title : {"Brindlemarsh", "Brindlemarsh computer use"}) {
        SCOPED_TRACE(title);
        const std::uint32_t own = raw.create_window(100, 100, 300, 200);
        raw.set_u32s(own, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
        raw.set_text(own, "_NET_WM_NAME", title);
        xcb_map_window(raw.get(), own);
        raw.sync();
        ASSERT_TRUE(eventually([&] {
            (void)desktop::request_window_activation(own);
            return keyboard_active_window() == own;
        }));
        auto refused = desktop::refuse_keys_to_own_window(nullptr);
        if (std::string_view(title).find("computer use") == std::string_view::npos) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), desktop::k_own_window_keys_text);
        } else {
            EXPECT_TRUE(refused);
        }
        xcb_destroy_window(raw.get(), own);
        raw.sync();
        ASSERT_TRUE(eventually([] {
            (void)desktop::request_window_activation(recorder_->window());
            return keyboard_active_window() == recorder_->window();
        }));
    }
}

TEST_F(Keyboard, RestoreReleasesKeysButtonsAndSpareKeycodes) {
    const std::string before = key_map(display());
    desktop::hold_key(162);
    ASSERT_TRUE(desktop::send_key_event(162, true));
    desktop::hold_button(desktop::MouseButton::left);
    ASSERT_TRUE(desktop::send_button_event(desktop::MouseButton::left, true));
    auto mapping = desktop::x11_keyboard_mapping();
    ASSERT_TRUE(mapping);
    const std::uint8_t spare[] = {desktop::free_keycodes(*mapping).front()};
    const std::uint32_t euro[] = {0x010020AC};
    desktop::note_bound_keycodes(spare, euro, mapping->keysyms_per_keycode);
    ASSERT_TRUE(desktop::set_keycode_keysyms(**desktop::x11_connection(), spare, euro, mapping->keysyms_per_keycode));
    ASSERT_NE(key_map(display()), before);
    EXPECT_NE(keys_down(display()), "\n");
    EXPECT_NE(buttons_down(display()), "0\n");
    brind::tools::computer_use_active = true;

    desktop::restore_after_computer_use(desktop::DesktopEnv{});
    EXPECT_FALSE(brind::tools::computer_use_active.load());
    EXPECT_EQ(keys_down(display()), "\n");
    EXPECT_EQ(buttons_down(display()), "0\n");
    EXPECT_EQ(key_map(display()), before);
    EXPECT_TRUE(desktop::held_keys().empty());
    EXPECT_TRUE(desktop::held_buttons().empty());
    EXPECT_TRUE(desktop::bound_spare_keycodes().empty());
}

// A case of its own server: the server dies under a connection already open.
TEST(KeyboardLostServer, TheConnectionTextAndNoCrash) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    ASSERT_TRUE(desktop::x11_connection());
    server.kill_server();
    for (auto result : {desktop::type_text("a€", nullptr), desktop::send_key_event(0x41, true),
                        desktop::xtest_fake_input(desktop::k_motion_event, 0, 1, 1)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "the X server refused that (the connection is closed)");
    }
}

}  // namespace
