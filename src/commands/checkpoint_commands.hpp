#pragma once
// The page's undo of a reply: the run checkpoint of a chat session restored and then
// discarded. The checkpoint belongs to the threads module, which sits below the dispatcher,
// so its command is attached from here under that module's name.

#include "commands/chat_group_commands.hpp"  // k_threads_module

#include <string_view>

namespace brind::commands {

class Dispatcher;

inline constexpr std::string_view k_undo_while_running_text =
    "The reply cannot be undone while its turn is still running. Stop the turn or wait until it ends, then "
    "undo again.";

// Attaches restore_checkpoint and checkpoint_changes.
void register_checkpoint_commands(Dispatcher& dispatcher);

}  // namespace brind::commands
