#pragma once
// The stored-chat commands of the page: save, load, rename, fork, delete one, delete all,
// list and search. The thread store sits below the dispatcher, so its handlers are attached
// from here under the store's own module name.

#include "platform/result.hpp"

#include <filesystem>

namespace brind::commands {

class Dispatcher;
struct CommandContext;

void register_threads_commands(Dispatcher& dispatcher);

// The stored-chat folder in the data folder of the context's services; "no app data dir"
// without one.
Result<std::filesystem::path> threads_folder(const CommandContext& ctx);

}  // namespace brind::commands
