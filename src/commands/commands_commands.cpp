#include "commands/commands_commands.hpp"

#include "commands/chat_group_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/folders.hpp"
#include "commands/pickers.hpp"
#include "commands/projects.hpp"
#include "commands/terminal_open.hpp"

namespace brind::commands {

void register_commands_commands(Dispatcher& dispatcher) {
    register_project_handlers(dispatcher);
    register_folder_handlers(dispatcher);
    register_picker_handlers(dispatcher);
    register_chat_group_handlers(dispatcher);
    register_terminal_open_handler(dispatcher);
}

}  // namespace brind::commands
