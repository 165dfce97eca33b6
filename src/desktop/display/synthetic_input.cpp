#include "desktop/display/synthetic_input.hpp"

#include "desktop/display/input_leftovers.hpp"
#include "desktop/display/wayland_control.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "platform/temp_files.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brind::desktop {
namespace {

// The held-input record. Its lock is taken only to change or empty the lists (and to note
// them in the journal), never while an event or request is sent.
struct HeldInput {
    std::mutex mutex;
    std::vector<std::uint16_t> keys;
    std::vector<MouseButton> buttons;
    std::vector<BoundSpare> bound;
    // What the X server holds for us, by keycode and button number, whoever pressed it.
    std::vector<std::uint8_t> x_keys;
    std::vector<std::uint8_t> x_buttons;
};

HeldInput& held() {
    static auto* record = new HeldInput;
    return *record;
}

// Notes what the X server holds for us in the journal; called with the record's lock held.
void journal_held(const HeldInput& h) {
    const char* display = std::getenv("DISPLAY");
    files::note_journal_state(
        k_held_input_state,
        held_input_text({.display = display ? display : "", .keys = h.x_keys, .buttons = h.x_buttons, .bound = h.bound}));
}

// Monotonic milliseconds of the last synthetic input; -1 before the first.
std::atomic<std::int64_t> g_last_input_ms{-1};

template <class T>
void add_once(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

template <class T>
void remove_all(std::vector<T>& list, T value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

Result<void> send_x11_key(std::uint16_t vk, std::uint32_t keysym, bool pressed) {
    auto connection = x11_connection();
    if (!connection) return fail(connection.error());
    auto mapping = x11_keyboard_mapping(**connection);
    if (!mapping) return fail(mapping.error());
    auto place = find_keysym(*mapping, keysym);
    // A right Alt reaches the AltGr key of layouts that have no Alt_R.
    if (!place && keysym == k_keysym_alt_r) place = find_keysym(*mapping, k_keysym_level3_shift);
    if (!place) return fail("this keyboard layout has no key for " + vk_hex(vk));
    return xtest_fake_input(pressed ? k_key_press_event : k_key_release_event, place->keycode, 0, 0);
}

}  // namespace

std::size_t KeyboardMapping::keycode_count() const {
    const std::size_t per = std::max<std::size_t>(keysyms_per_keycode, 1);
    return (keysyms.size() + per - 1) / per;
}

std::span<const std::uint32_t> KeyboardMapping::group(std::size_t i) const {
    const std::size_t per = std::max<std::size_t>(keysyms_per_keycode, 1);
    const std::size_t begin = std::min(i * per, keysyms.size());
    return std::span<const std::uint32_t>(keysyms).subspan(begin, std::min(per, keysyms.size() - begin));
}

std::optional<KeyPlace> find_keysym(const KeyboardMapping& mapping, std::uint32_t keysym) {
    const std::size_t count = mapping.keycode_count();
    for (std::size_t i = 0; i < count; ++i)
        if (auto g = mapping.group(i); !g.empty() && g[0] == keysym) return KeyPlace{mapping.keycode(i), 0};
    if (mapping.keysyms_per_keycode <= 1) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (auto g = mapping.group(i); g.size() >= 2 && g[1] == keysym) return KeyPlace{mapping.keycode(i), 1};
    return std::nullopt;
}

std::vector<std::uint8_t> free_keycodes(const KeyboardMapping& mapping) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = mapping.keycode_count(); i-- > 0;) {
        auto g = mapping.group(i);
        if (std::all_of(g.begin(), g.end(), [](std::uint32_t s) { return s == k_no_symbol; }))
            out.push_back(mapping.keycode(i));
    }
    return out;
}

Result<void> xtest_fake_input(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    auto connection = x11_connection();
    if (!connection) return fail(connection.error());
    const X11Connection& c = **connection;
    // Journaled before a press and after a release: a process killed in between leaves a note
    // that a later start reads to let go.
    const bool key = type == k_key_press_event || type == k_key_release_event;
    const bool button = type == k_button_press_event || type == k_button_release_event;
    const auto track = [&](bool down) {
        std::lock_guard lock(held().mutex);
        auto& list = key ? held().x_keys : held().x_buttons;
        const bool listed = std::find(list.begin(), list.end(), detail) != list.end();
        if (listed == down) return;
        if (down) list.push_back(detail);
        else remove_all(list, detail);
        journal_held(held());
    };
    if ((key || button) && (type == k_key_press_event || type == k_button_press_event)) track(true);
    const xcb_void_cookie_t cookie =
        xcb_test_fake_input_checked(c.connection, type, detail, XCB_CURRENT_TIME, c.root, x, y, 0);
    Result<void> verdict = x11_check(c, cookie.sequence);
    if (type == k_key_release_event || type == k_button_release_event) track(false);
    TRY(std::move(verdict));
    const auto now = runtime::clock().mono().time_since_epoch();
    g_last_input_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return {};
}

std::optional<std::chrono::steady_clock::time_point> last_synthetic_input() {
    const std::int64_t ms = g_last_input_ms.load();
    if (ms < 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

Result<KeyboardMapping> x11_keyboard_mapping() {
    auto connection = x11_connection();
    if (!connection) return fail(connection.error());
    return x11_keyboard_mapping(**connection);
}

Result<KeyboardMapping> x11_keyboard_mapping(const X11Connection& x) {
    const auto count = static_cast<std::uint8_t>(x.max_keycode - x.min_keycode + 1);
    xcb_generic_error_t* error = nullptr;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        x.connection, xcb_get_keyboard_mapping(x.connection, x.min_keycode, count), &error);
    if (error) {
        std::string refused = x11_refused_error(error->error_code, error->major_code, error->resource_id);
        std::free(error);
        std::free(reply);
        return fail(std::move(refused));
    }
    if (!reply) return fail("the X server refused that (the connection is closed)");
    KeyboardMapping mapping;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    mapping.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    mapping.keysyms_per_keycode = std::max<std::uint8_t>(reply->keysyms_per_keycode, 1);
    mapping.min_keycode = x.min_keycode;
    std::free(reply);
    return mapping;
}

std::optional<std::uint32_t> vk_to_keysym(std::uint16_t vk) {
    switch (vk) {
        case 0x08: return 0xFF08;
        case 0x09: return 0xFF09;
        case 0x0D: return 0xFF0D;
        case 0x13: return 0xFF13;
        case 0x14: return 0xFFE5;
        case 0x1B: return 0xFF1B;
        case 0x20: return 0x20;
        case 0x21: return 0xFF55;
        case 0x22: return 0xFF56;
        case 0x23: return 0xFF57;
        case 0x24: return 0xFF50;
        case 0x2C: return 0xFF61;
        case 0x2D: return 0xFF63;
        case 0x2E: return 0xFFFF;
        case 0x5B: return 0xFFEB;
        case 0x5C: return 0xFFEC;
        case 0x5D: return 0xFF67;
        case 0x6F: return 0xFFAF;
        case 0x90: return 0xFF7F;
        case 0xA0: return 0xFFE1;
        case 0xA1: return 0xFFE2;
        case 0xA2: return 0xFFE3;
        case 0xA3: return 0xFFE4;
        case 0xA4: return 0xFFE9;
        case 0xA5: return 0xFFEA;
        default: break;
    }
    if (vk >= 0x25 && vk <= 0x28) return 0xFF51 + (vk - 0x25);
    if (vk >= 0x30 && vk <= 0x39) return vk;
    if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;
    if (vk >= 0x70 && vk <= 0x7B) return 0xFFBE + (vk - 0x70);
    for (const PunctuationKey& p : k_punctuation_keys)
        if (p.vk == vk) return p.keysym;
    return std::nullopt;
}

std::string vk_hex(std::uint16_t vk) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", unsigned(vk));
    return text;
}

Result<void> send_key_event(std::uint16_t vk, bool pressed) {
    const auto keysym = vk_to_keysym(vk);
    if (desktop_session::is_wayland_session()) {
        if (!keysym) return fail("no key for " + vk_hex(vk) + " on this keyboard");
        return portal_send_keysym(*keysym, pressed);
    }
    auto connection = x11_connection();
    if (!connection) return fail(connection.error());
    if (!keysym) return fail("no key for " + vk_hex(vk) + " on this keyboard");
    return send_x11_key(vk, *keysym, pressed);
}

std::uint8_t x_button_number(MouseButton button) {
    switch (button) {
        case MouseButton::left: return 1;
        case MouseButton::middle: return 2;
        case MouseButton::right: return 3;
    }
    return 1;
}

Result<void> send_button_event(MouseButton button, bool pressed) {
    if (desktop_session::is_wayland_session())
        return portal_pointer_button(0x110 + static_cast<std::uint32_t>(button), pressed);
    return xtest_fake_input(pressed ? k_button_press_event : k_button_release_event, x_button_number(button), 0, 0);
}

void hold_key(std::uint16_t vk) {
    std::lock_guard lock(held().mutex);
    add_once(held().keys, vk);
}

void drop_key(std::uint16_t vk) {
    std::lock_guard lock(held().mutex);
    remove_all(held().keys, vk);
}

void hold_button(MouseButton button) {
    std::lock_guard lock(held().mutex);
    add_once(held().buttons, button);
}

void drop_button(MouseButton button) {
    std::lock_guard lock(held().mutex);
    remove_all(held().buttons, button);
}

std::vector<std::uint16_t> held_keys() {
    std::lock_guard lock(held().mutex);
    return held().keys;
}

std::vector<MouseButton> held_buttons() {
    std::lock_guard lock(held().mutex);
    return held().buttons;
}

void note_bound_keycodes(std::span<const std::uint8_t> keycodes, std::span<const std::uint32_t> keysyms,
                         std::uint8_t keysyms_per_keycode) {
    std::lock_guard lock(held().mutex);
    auto& bound = held().bound;
    for (std::size_t i = 0; i < keycodes.size(); ++i) {
        const BoundSpare spare{keycodes[i], i < keysyms.size() ? keysyms[i] : k_no_symbol, keysyms_per_keycode};
        auto at = std::find_if(bound.begin(), bound.end(), [&](const BoundSpare& b) { return b.keycode == spare.keycode; });
        if (at == bound.end()) bound.push_back(spare);
        else *at = spare;
    }
    journal_held(held());
}

void note_cleared_keycodes(std::span<const std::uint8_t> keycodes) {
    std::lock_guard lock(held().mutex);
    std::erase_if(held().bound, [&](const BoundSpare& b) {
        return std::find(keycodes.begin(), keycodes.end(), b.keycode) != keycodes.end();
    });
    journal_held(held());
}

std::vector<std::uint8_t> bound_spare_keycodes() {
    std::lock_guard lock(held().mutex);
    std::vector<std::uint8_t> out;
    for (const BoundSpare& b : held().bound) out.push_back(b.keycode);
    return out;
}

Result<void> set_keycode_keysyms(const X11Connection& x, std::span<const std::uint8_t> keycodes,
                                 std::span<const std::uint32_t> keysyms, std::uint8_t keysyms_per_keycode) {
    const std::uint8_t per = std::max<std::uint8_t>(keysyms_per_keycode, 1);
    std::vector<std::size_t> order(keycodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keycodes[a] < keycodes[b]; });
    // ChangeKeyboardMapping sets a range of consecutive keycodes, so each run of them is one
    // request; the keycodes between runs are never touched.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::size_t at = 0; at < order.size();) {
        std::size_t end = at + 1;
        while (end < order.size() && keycodes[order[end]] == keycodes[order[end - 1]] + 1) ++end;
        std::vector<xcb_keysym_t> values;
        for (std::size_t i = at; i < end; ++i) values.insert(values.end(), per, keysyms[order[i]]);
        cookies.push_back(xcb_change_keyboard_mapping_checked(x.connection, static_cast<std::uint8_t>(end - at),
                                                              keycodes[order[at]], per, values.data()));
        at = end;
    }
    Result<void> verdict;
    for (const xcb_void_cookie_t& cookie : cookies)
        if (auto checked = x11_check(x, cookie.sequence); !checked && verdict) verdict = std::move(checked);
    return verdict;
}

void release_held_input() {
    std::vector<std::uint16_t> keys;
    std::vector<MouseButton> buttons;
    std::vector<BoundSpare> bound;
    {
        std::lock_guard lock(held().mutex);
        keys.swap(held().keys);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) (void)send_key_event(*it, false);
    {
        std::lock_guard lock(held().mutex);
        buttons.swap(held().buttons);
    }
    for (MouseButton b : buttons) (void)send_button_event(b, false);
    {
        std::lock_guard lock(held().mutex);
        bound.swap(held().bound);
    }
    if (bound.empty() || desktop_session::is_wayland_session()) return;
    auto connection = x11_connection();
    if (!connection) return;
    for (const BoundSpare& b : bound) {
        const std::uint8_t keycode[] = {b.keycode};
        const std::uint32_t none[] = {k_no_symbol};
        (void)set_keycode_keysyms(**connection, keycode, none, b.keysyms_per_keycode);
    }
    std::lock_guard lock(held().mutex);
    journal_held(held());
}

Result<void> release_and_cancel() {
    release_held_input();
    return fail(std::string(k_cancelled_text));
}

}  // namespace brind::desktop
