#pragma once
// The lowest layer of the agent's hands on the desktop: one synthetic X event through XTEST,
// the server's keyboard mapping, the virtual-key table, single key and button events on
// either desktop, and the process-wide record of what the agent holds down (keys, buttons and
// the spare keycodes typing borrowed), so that a stop can let go of all of it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/display/x11.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::desktop {

// XTEST FakeInput event types.
inline constexpr std::uint8_t k_key_press_event = 2;
inline constexpr std::uint8_t k_key_release_event = 3;
inline constexpr std::uint8_t k_button_press_event = 4;
inline constexpr std::uint8_t k_button_release_event = 5;
inline constexpr std::uint8_t k_motion_event = 6;

inline constexpr std::uint32_t k_no_symbol = 0;
inline constexpr std::uint32_t k_keysym_shift_l = 0xFFE1;
inline constexpr std::uint32_t k_keysym_alt_r = 0xFFEA;
inline constexpr std::uint32_t k_keysym_level3_shift = 0xFE03;

// Mouse buttons by their codes: left 0, right 1, middle 2.
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

// The virtual-key codes of the punctuation keys and their keysyms: the same table maps key
// names back to codes.
struct PunctuationKey {
    std::uint16_t vk;
    std::uint32_t keysym;
};
inline constexpr PunctuationKey k_punctuation_keys[] = {
    {0xBA, 0x3B}, {0xBB, 0x3D}, {0xBC, 0x2C}, {0xBD, 0x2D}, {0xBE, 0x2E}, {0xBF, 0x2F},
    {0xC0, 0x60}, {0xDB, 0x5B}, {0xDC, 0x5C}, {0xDD, 0x5D}, {0xDE, 0x27}};

// The server's keysym table: keysyms_per_keycode entries for each keycode from min_keycode on.
struct KeyboardMapping {
    std::vector<std::uint32_t> keysyms;
    std::uint8_t keysyms_per_keycode = 1;  // a server's 0 is read as 1
    std::uint8_t min_keycode = 0;

    std::size_t keycode_count() const;
    // The keysyms of the i-th keycode of the table (the last may be short).
    std::span<const std::uint32_t> group(std::size_t i) const;
    std::uint8_t keycode(std::size_t i) const { return static_cast<std::uint8_t>(min_keycode + i); }
};

// Where a keysym sits: its keycode and the entry (0 plain, 1 second symbol).
struct KeyPlace {
    std::uint8_t keycode = 0;
    int level = 0;
    bool operator==(const KeyPlace&) const = default;
};
// The first keycode whose entry 0 is `keysym`, else the first with a second entry equal to it.
std::optional<KeyPlace> find_keysym(const KeyboardMapping& mapping, std::uint32_t keysym);
// Keycodes whose keysyms are all NoSymbol, highest first.
std::vector<std::uint8_t> free_keycodes(const KeyboardMapping& mapping);

// One XTEST FakeInput (time 0, the root, device 0), checked: waits for the server's verdict.
// Success records the time of the last synthetic input.
Result<void> xtest_fake_input(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y);
// When the last synthetic input went out (the injectable clock's monotonic time); nothing
// before the first.
std::optional<std::chrono::steady_clock::time_point> last_synthetic_input();

// GetKeyboardMapping over the connection's whole keycode range, read afresh on every call.
Result<KeyboardMapping> x11_keyboard_mapping();
Result<KeyboardMapping> x11_keyboard_mapping(const X11Connection& x);

std::optional<std::uint32_t> vk_to_keysym(std::uint16_t vk);
// The code as the key texts show it: lower-case hexadecimal with "0x" ("0x7c").
std::string vk_hex(std::uint16_t vk);

// Presses or releases one key by its virtual-key code; a keysym found only as a key's second
// symbol is pressed on its key alone, without Shift.
Result<void> send_key_event(std::uint16_t vk, bool pressed);
Result<void> send_button_event(MouseButton button, bool pressed);
// The X button number of a mouse button (left 1, middle 2, right 3).
std::uint8_t x_button_number(MouseButton button);

// The held-input record. Keys and buttons are added before they are pressed and removed
// before they are released; a key or button is listed once however often it is pressed.
void hold_key(std::uint16_t vk);
void drop_key(std::uint16_t vk);
void hold_button(MouseButton button);
void drop_button(MouseButton button);
std::vector<std::uint16_t> held_keys();
std::vector<MouseButton> held_buttons();

// Spare keycodes bound for typing (`keycodes[i]` to `keysyms[i]`), tracked process-wide
// and in the journal (see input_leftovers.hpp) from before they are bound until they are
// cleared. The X keys and buttons pressed are journaled the same way by xtest_fake_input.
void note_bound_keycodes(std::span<const std::uint8_t> keycodes, std::span<const std::uint32_t> keysyms,
                         std::uint8_t keysyms_per_keycode);
void note_cleared_keycodes(std::span<const std::uint8_t> keycodes);
std::vector<std::uint8_t> bound_spare_keycodes();
// Sets every keysym of each keycode to `keysyms[i]` (NoSymbol clears it), one request per run
// of consecutive keycodes, all sent before any verdict is awaited.
Result<void> set_keycode_keysyms(const X11Connection& x, std::span<const std::uint8_t> keycodes,
                                 std::span<const std::uint32_t> keysyms, std::uint8_t keysyms_per_keycode);

// Releases every held key (last pressed first), then every held button (in pressing order),
// then clears every spare keycode still bound. The record's lock is never held while an
// event is sent; errors are dropped.
void release_held_input();

inline constexpr std::string_view k_cancelled_text = "cancelled";
inline bool stop_raised(const runtime::CancelToken& stop) { return stop && stop->raised(); }
// release_held_input, then "cancelled": how a stop ends any input of the agent.
Result<void> release_and_cancel();

}  // namespace brind::desktop
