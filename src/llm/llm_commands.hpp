#pragma once
// The page's commands the model clients answer.

namespace brind::commands {
class Dispatcher;
}

namespace brind::llm {

// provider_models: the models a provider offers.
void register_llm_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::llm
