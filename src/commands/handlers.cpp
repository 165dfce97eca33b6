#include "commands/handlers.hpp"

#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {

std::atomic<std::uint64_t>& sign_in_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

void register_builtin_handlers(Dispatcher& dispatcher) {
    dispatcher.set_handler("connectors_cancel_sign_in",
                           [](const CommandContext&, const Args&) -> Result<nlohmann::json> {
                               sign_in_generation().fetch_add(1);
                               return nlohmann::json(nullptr);
                           });
}

}  // namespace brind::commands
