#pragma once
// The page's one-shot model commands: improve_prompt, suggest_next_prompt and
// simplify_diagram. Each runs on the blocking pool and answers null when no usable answer
// came.

namespace brind::commands {
class Dispatcher;
}

namespace brind::agent {

void register_model_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::agent
