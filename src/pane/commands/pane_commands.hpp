#pragma once
// The interface's commands of the browser pane: open, place, navigate, go back and forth, show
// and hide, close, hand the file chooser back, take its picture, show the agent cursor, pause.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brind::commands {
class Dispatcher;
}

namespace brind::pane {

void register_pane_commands(commands::Dispatcher& dispatcher);

// "#" and six hex digits (blanks around allowed) as red, green and blue; nothing otherwise.
std::optional<std::array<std::uint8_t, 3>> parse_pane_background(std::string_view text);

}  // namespace brind::pane
