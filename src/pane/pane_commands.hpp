#pragma once
// The interface's commands of the browser pane: open, place, navigate, go back and forth, show
// and hide, close, hand the file chooser back, take its picture, show the agent cursor, pause.

namespace brind::commands {
class Dispatcher;
}

namespace brind::pane {

void register_pane_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::pane
