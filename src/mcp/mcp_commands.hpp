#pragma once
// The page's connector commands this module answers.

#include <atomic>
#include <cstdint>

namespace brind::commands {
class Dispatcher;
}

namespace brind::mcp {

// The process-wide sign-in generation: a connector sign-in that is waiting for its browser
// redirect gives up once this moves past the value it started with.
std::atomic<std::uint64_t>& sign_in_generation();

// connectors_cancel_sign_in, the gallery (connectors_catalog, connectors_for_chat), the
// listing and adding (connectors_list, connectors_add) and the lifecycle commands
// (connectors_set_enabled, connectors_restart, connectors_remove, connectors_sign_out).
void register_mcp_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::mcp
