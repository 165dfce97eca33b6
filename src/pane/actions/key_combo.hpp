#pragma once
// Key names as people write them (Enter, esc, pgdn, ctrl+shift+a, cmd+k, F5, ++) turned into
// the DevTools-style key events of the pane: modifiers down, the key down and up, modifiers up.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

// The `modifiers` bits of a key event.
inline constexpr std::uint8_t k_mod_alt = 1;
inline constexpr std::uint8_t k_mod_control = 2;
inline constexpr std::uint8_t k_mod_meta = 4;
inline constexpr std::uint8_t k_mod_shift = 8;

// The pause after a combination, and the shorter one between the steps of a sequence.
inline constexpr std::chrono::milliseconds k_key_pause{30};
inline constexpr std::chrono::milliseconds k_key_pause_in_sequence{18};

struct KeyCombo {
    std::uint8_t modifiers = 0;
    std::string key;  // the key's name as written, trimmed
    bool operator==(const KeyCombo&) const = default;
};

// Splits off the modifier words; a combination with an empty or unknown modifier piece is one
// key of the whole text (foo+a, ctrl+).
KeyCombo parse_key_combo(std::string_view text);

// The "Input.dispatchKeyEvent" parameters of `text`, in the order they are sent.
std::vector<nlohmann::json> key_combo_events(std::string_view text);

// Sends the events of `text`, stopping at the first error, then pauses.
Result<void> press_key_combo(const PaneEnv& env, std::string_view text, bool in_sequence);

}  // namespace brind::pane
