#pragma once
// What this process holds on the X server (keys and buttons down, spare keycodes bound for
// typing), kept in the process's journal of temporary files before a press and after a
// release, and let go of at a later start when the process that held it was killed: a kill
// in the middle of a drag must not leave the user's next motion a drag, nor a kill during
// typing the keyboard map grown by borrowed keycodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::desktop {

// The name of the state in the journal.
inline constexpr std::string_view k_held_input_state = "x-input";

struct BoundSpare {
    std::uint8_t keycode = 0;
    std::uint32_t keysym = 0;  // every entry of the keycode carries it while bound
    std::uint8_t keysyms_per_keycode = 1;
    bool operator==(const BoundSpare&) const = default;
};

struct HeldXInput {
    std::string display;               // the X display it is held on
    std::vector<std::uint8_t> keys;     // keycodes down
    std::vector<std::uint8_t> buttons;  // X button numbers down
    std::vector<BoundSpare> bound;
    bool empty() const { return keys.empty() && buttons.empty() && bound.empty(); }
    bool operator==(const HeldXInput&) const = default;
};

// The journal text of a record; empty when it holds nothing.
std::string held_input_text(const HeldXInput& held);
// The record of a journal text; nothing when it is not one.
std::optional<HeldXInput> parse_held_input(std::string_view text);

// For the start-up sweep of dead processes' journals: when `name` is the held-input state,
// connects to its display (when that is still there) and releases the keys and buttons it
// names that the server still holds down, then clears the spare keycodes that still carry
// the character it bound. Anything else at those keycodes, and anything the server no longer
// holds, is left alone.
void release_journaled_input(std::string_view name, std::string_view value);

}  // namespace brind::desktop
