// The key tables without a desktop: key names to codes, codes to keysyms, the pieces of a
// combination text, and the key codes no keyboard has, on X11 and on Wayland.

#include "desktop/input/keyboard_input.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "fixtures/scoped_env.hpp"

#include "portal/portal_state.hpp"

#include <gtest/gtest.h>

namespace {

namespace desktop = brind::desktop;
using brind::testing::ScopedEnv;

std::string answer(std::string_view name) {
    auto code = desktop::key_code_for_name(name);
    return code ? std::to_string(*code) : code.error().message();
}

TEST(KeyNames, EveryNameAndRule) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"up", "38"}, {"arrowup", "38"}, {"down", "40"}, {"arrowdown", "40"}, {"left", "37"}, {"arrowleft", "37"},
        {"right", "39"}, {"arrowright", "39"}, {"ctrl", "162"}, {"control", "162"}, {"rctrl", "163"},
        {"shift", "160"}, {"rshift", "161"}, {"alt", "164"}, {"opt", "164"}, {"option", "164"}, {"ralt", "165"},
        {"win", "91"}, {"cmd", "91"}, {"meta", "91"}, {"super", "91"}, {"command", "91"}, {"apps", "93"},
        {"menu", "93"}, {"esc", "27"}, {"escape", "27"}, {"tab", "9"}, {"enter", "13"}, {"return", "13"},
        {"space", "32"}, {"spacebar", "32"}, {"backspace", "8"}, {"del", "46"}, {"delete", "46"}, {"ins", "45"},
        {"insert", "45"}, {"home", "36"}, {"end", "35"}, {"pgup", "33"}, {"pageup", "33"}, {"pgdn", "34"},
        {"pagedown", "34"}, {"capslock", "20"}, {"pause", "19"}, {"printscreen", "44"},
        {"f1", "112"}, {"f12", "123"}, {"F5", "116"}, {"f05", "116"}, {"f+5", "116"}, {"f0005", "116"},
        {"  CTRL \u3000", "162"}, {"Return", "13"},
        {"f13", "unknown key 'f13'"}, {"f0", "unknown key 'f0'"}, {"f65541", "unknown key 'f65541'"},
        {"f++5", "unknown key 'f++5'"}, {"f", "70"}, {"A", "65"}, {"z", "90"}, {"0", "48"}, {"9", "57"},
        {"'", "222"}, {",", "188"}, {"-", "189"}, {".", "190"}, {"/", "191"}, {";", "186"}, {"=", "187"},
        {"[", "219"}, {"\\", "220"}, {"]", "221"}, {"`", "192"},
        {"é", "no key produces 'é'"}, {"+", "no key produces '+'"}, {"😀", "no key produces '😀'"},
        {"ctrl+", "unknown key 'ctrl+'"}, {"", "unknown key ''"}, {"  ", "unknown key ''"},
        {"Hyper", "unknown key 'hyper'"}, {"É", "no key produces 'É'"}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(answer(name), expected) << "name: " << name;
}

TEST(KeyNames, VirtualKeysToKeysyms) {
    const std::pair<std::uint16_t, std::uint32_t> known[] = {
        {0x08, 0xFF08}, {0x09, 0xFF09}, {0x0D, 0xFF0D}, {0x13, 0xFF13}, {0x14, 0xFFE5}, {0x1B, 0xFF1B},
        {0x20, 0x20}, {0x21, 0xFF55}, {0x22, 0xFF56}, {0x23, 0xFF57}, {0x24, 0xFF50}, {0x25, 0xFF51},
        {0x26, 0xFF52}, {0x27, 0xFF53}, {0x28, 0xFF54}, {0x2C, 0xFF61}, {0x2D, 0xFF63}, {0x2E, 0xFFFF},
        {0x30, 0x30}, {0x39, 0x39}, {0x41, 0x61}, {0x5A, 0x7A}, {0x5B, 0xFFEB}, {0x5C, 0xFFEC}, {0x5D, 0xFF67},
        {0x6F, 0xFFAF}, {0x70, 0xFFBE}, {0x7B, 0xFFC9}, {0x90, 0xFF7F}, {0xA0, 0xFFE1}, {0xA1, 0xFFE2},
        {0xA2, 0xFFE3}, {0xA3, 0xFFE4}, {0xA4, 0xFFE9}, {0xA5, 0xFFEA}, {0xBA, 0x3B}, {0xBB, 0x3D},
        {0xBC, 0x2C}, {0xBD, 0x2D}, {0xBE, 0x2E}, {0xBF, 0x2F}, {0xC0, 0x60}, {0xDB, 0x5B}, {0xDC, 0x5C},
        {0xDD, 0x5D}, {0xDE, 0x27}};
    for (const auto& [vk, keysym] : known) EXPECT_EQ(desktop::vk_to_keysym(vk), keysym) << desktop::vk_hex(vk);
    for (std::uint16_t vk : {0x00, 0x10, 0x11, 0x12, 0x2F, 0x3A, 0x40, 0x5E, 0x6E, 0x7C, 0xA6, 0xDF, 0xFFFF})
        EXPECT_EQ(desktop::vk_to_keysym(vk), std::nullopt) << desktop::vk_hex(vk);
    // Every punctuation name maps back to the code whose keysym is that character.
    for (const auto& p : desktop::k_punctuation_keys)
        EXPECT_EQ(desktop::key_code_for_name(std::string(1, char(p.keysym))).value_or(0), p.vk);
}

TEST(KeyNames, ComboTokensKeepEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(desktop::combo_key_tokens("Ctrl + Shift+T"), (V{"ctrl", "shift", "t"}));
    EXPECT_EQ(desktop::combo_key_tokens("ctrl++"), (V{"ctrl", "", ""}));
    EXPECT_EQ(desktop::combo_key_tokens("+a+"), (V{"", "a", ""}));
    EXPECT_EQ(desktop::combo_key_tokens(""), (V{""}));
    EXPECT_EQ(desktop::combo_key_tokens(" É + F5 "), (V{"É", "f5"}));
}

TEST(KeyNames, KeysNoKeyboardHas) {
    ScopedEnv env;
    env.set("WAYLAND_DISPLAY", nullptr);
    env.set("XDG_SESSION_TYPE", "wayland");
    // Keys and buttons go through the remote-desktop session, which nothing has opened.
    const std::string no_session(brind::portal::k_absent_session_hint);
    EXPECT_EQ(desktop::send_key_event(0x12, true).error().message(), "no key for 0x12 on this keyboard");
    EXPECT_EQ(desktop::send_key_event(0x7C, true).error().message(), "no key for 0x7c on this keyboard");
    EXPECT_EQ(desktop::send_key_event(0x41, true).error().message(), no_session);
    EXPECT_EQ(desktop::send_button_event(desktop::MouseButton::left, true).error().message(), no_session);
    EXPECT_EQ(desktop::move_pointer_to(10, 10).error().message(), no_session);
    EXPECT_EQ(desktop::type_text("é", nullptr).error().message(), no_session);
}

TEST(PointerMath, CoordinatesStepsAndEase) {
    const std::pair<double, int> coordinates[] = {{40000, 32767}, {-40000, -32768}, {10.5, 11}, {-10.5, -11},
                                                  {10.49, 10},    {0, 0},           {32767.4, 32767}};
    for (const auto& [v, sent] : coordinates) EXPECT_EQ(desktop::xtest_coordinate(v), sent) << v;
    EXPECT_EQ(desktop::glide_steps(0), 3);
    EXPECT_EQ(desktop::glide_steps(45), 3);
    EXPECT_EQ(desktop::glide_steps(200), 7);
    EXPECT_EQ(desktop::glide_steps(1000), 12);
    const double quarter[] = {0.125, 0.5, 0.875, 1.0};
    for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(desktop::glide_ease(i, 4), quarter[i - 1]);
}

TEST(PointerMath, ClickResultTexts) {
    desktop::ListedControl ok{.name = "OK", .role = "button"};
    using desktop::ClickOutcome;
    using desktop::MouseButton;
    EXPECT_EQ(desktop::click_result_text(ok, ClickOutcome::clicked, "", MouseButton::left, 2, "Save"),
              "left click x2 on button \"OK\" in \"Save\"");
    EXPECT_EQ(desktop::click_result_text(ok, ClickOutcome::clicked, "", MouseButton::right, 1, "Save"),
              "right click on button \"OK\" in \"Save\"");
    EXPECT_EQ(desktop::click_result_text(ok, ClickOutcome::invoked, "invoked", MouseButton::left, 1, "Save"),
              "invoked button \"OK\" in \"Save\"");
    EXPECT_EQ(desktop::click_result_text(ok, ClickOutcome::invoked_late, "toggled on", MouseButton::left, 1, "Save"),
              "toggled on button \"OK\" in \"Save\" - it is still busy, most likely a dialog it opened");
    EXPECT_EQ(desktop::k_own_window_keys_text.size(), 217u);
}

TEST(PointerMath, OverlayClickRecordAndSequenceFlag) {
    const auto before = desktop::overlay_click().clicks;
    desktop::note_overlay_click(12.5, 40);
    const auto after = desktop::overlay_click();
    EXPECT_EQ(after.clicks, before + 1);
    EXPECT_EQ(after.x, 12.5);
    EXPECT_EQ(after.y, 40);
    EXPECT_FALSE(desktop::in_action_sequence());
    {
        desktop::ActionSequenceScope outer;
        {
            desktop::ActionSequenceScope inner;
            EXPECT_TRUE(desktop::in_action_sequence());
        }
        EXPECT_TRUE(desktop::in_action_sequence());
    }
    EXPECT_FALSE(desktop::in_action_sequence());
}

}  // namespace
