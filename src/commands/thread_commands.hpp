#pragma once
// The stored-chat commands of the page: save, load, rename, fork, delete one, delete all,
// list and search. The thread store sits below the dispatcher, so its handlers are attached
// from here under the store's own module name.

namespace brind::commands {

class Dispatcher;

void register_threads_commands(Dispatcher& dispatcher);

}  // namespace brind::commands
