#include "mcp/mcp_commands.hpp"

#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

namespace brind::mcp {

std::atomic<std::uint64_t>& sign_in_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

void register_mcp_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("mcp");
    r.add<commands::NoArgs>("connectors_cancel_sign_in",
                            [](const commands::CommandContext&, const commands::NoArgs&) -> Result<nlohmann::ordered_json> {
                                sign_in_generation().fetch_add(1);
                                return nlohmann::ordered_json(nullptr);
                            });
}

}  // namespace brind::mcp
