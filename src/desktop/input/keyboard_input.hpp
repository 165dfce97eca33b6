#pragma once
// The agent's keyboard: key names to virtual-key codes, key combinations pressed in order and
// released in reverse, text typed into the focused window (through spare keycodes for the
// characters no key of the layout gives), and the refusal to type into this program's own
// window.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::shell {
class App;
}

namespace brind::desktop {

inline constexpr std::chrono::milliseconds k_combo_key_pause{18};
// After binding spare keycodes, before their keys go out: clients fetch the new mapping.
inline constexpr std::chrono::milliseconds k_remap_wait{12};
// Before spare keycodes are cleared (or bound anew): clients still typing catch up.
inline constexpr std::chrono::milliseconds k_restore_wait{30};
// The typing buffer is flushed before a character would take it past this many UTF-16 units.
inline constexpr std::size_t k_typing_buffer_units = 128;

inline constexpr std::string_view k_own_window_keys_text =
    "the software's own window holds the keyboard focus, so those keys would land in the app itself. Click the "
    "field in the user's window first (desktop_click), or bring that window to the front (desktop_focus), then "
    "type.";
inline constexpr std::string_view k_invalid_text_text = "the text to type is not valid UTF-8, so nothing was typed";

// The code of a key name ("ctrl", "F5", "a", ";"), or "unknown key '{}'" / "no key produces '{}'".
Result<std::uint16_t> key_code_for_name(std::string_view name);
// The pieces of a combination text split at every "+", trimmed and ASCII lower-cased; empty
// pieces included.
std::vector<std::string> combo_key_tokens(std::string_view text);
// Presses the keys in order (18 ms after each) and releases them in reverse. A stop before a
// key or a failed press releases everything held.
Result<void> press_key_combo(std::span<const std::uint16_t> keys, const runtime::CancelToken& cancel);
// Types the text into the focused window: Tab for a tab, Enter for a line feed, carriage
// returns skipped.
Result<void> type_text(std::string_view text, const runtime::CancelToken& cancel);
// The X keysym that types a character (Latin-1 as itself, the rest as Unicode keysyms).
std::uint32_t char_keysym(char32_t c);
// The refusal text while this program's own window holds the keyboard focus; nothing when
// keys may go out.
Result<void> refuse_keys_to_own_window(shell::App* app);

}  // namespace brind::desktop
