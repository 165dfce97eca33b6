#include "bridge/bridge_commands.hpp"

#include <nlohmann/json.hpp>

#include "bridge/registry.hpp"
#include "commands/dispatcher.hpp"

namespace brind::bridge {

namespace {
constexpr std::string_view k_bridge_module = "bridge";
}  // namespace

void register_bridge_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_bridge_module);
    r.add<commands::NoArgs>("bridge_drivers",
                            [](const commands::CommandContext&, const commands::NoArgs&)
                                -> Result<nlohmann::ordered_json> { return drivers_json(); });
}

}  // namespace brind::bridge
