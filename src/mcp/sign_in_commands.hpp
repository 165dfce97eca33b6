#pragma once
// The page's connector sign-in command.

namespace brind::commands {
class Dispatcher;
}

namespace brind::mcp {

// connectors_sign_in: the whole sign-in as one job on the blocking pool; the answer (null, or
// the sign-in's failure) comes when it ends. Attached for the module "mcp".
void register_sign_in_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::mcp
