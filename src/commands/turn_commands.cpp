#include "commands/agent_commands.hpp"

#include "agent/agent_job.hpp"
#include "agent/agent_services.hpp"
#include "agent/agent_turn.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {

void register_turn_commands(Dispatcher& d) {
    // The turn runs as its own job; the command answers as soon as the job is started, and
    // everything the turn has to say, its end included, reaches the page as agent events.
    d.set_handler("run_agent_cmd", [](const CommandContext&, const Args& a) -> Result<nlohmann::ordered_json> {
        auto turn = agent::read_agent_turn(a[0]);
        if (!turn) return fail("invalid args `args` for command `run_agent_cmd`: " + turn.error().message());
        TRY(agent::start_turn_job(std::move(*turn), {.services = agent::agent_services(),
                                                     .state = state::shared_app_state()}));
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace brind::commands
