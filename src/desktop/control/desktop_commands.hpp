#pragma once
// The interface's commands of the desktop: full control on, off and its state, the live view's
// screen sources and frames, and the computer-use overlay page's polls.

namespace brind::commands {
class Dispatcher;
}

namespace brind::desktop {

void register_desktop_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::desktop
