#include "commands/agent_commands.hpp"

#include "agent/agent_services.hpp"
#include "commands/dispatcher.hpp"
#include "llm/provider_models.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {

void register_model_commands(Dispatcher& d) {
    d.set_handler("provider_models", [](const CommandContext&, const Args& a) -> Result<nlohmann::ordered_json> {
        std::optional<std::string> key;
        if (!a[1].is_null()) key = a[1].get<std::string>();
        return llm::provider_models(a[0].get<std::string>(), std::move(key));
    });
    d.set_handler("run_active", [](const CommandContext&, const Args& a) -> Result<nlohmann::ordered_json> {
        return nlohmann::ordered_json(agent::installed_runs()->run_is_active(a[0].get<std::string>()));
    });
}

}  // namespace brind::commands
