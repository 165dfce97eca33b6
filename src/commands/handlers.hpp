#pragma once
// Handlers that are answered inside the command layer itself, and the hook that attaches
// every handler available today to a dispatcher.

#include <atomic>
#include <cstdint>

namespace brind::commands {

class Dispatcher;

// The process-wide sign-in generation: a connector sign-in that is waiting for its browser
// redirect gives up once this moves past the value it started with.
std::atomic<std::uint64_t>& sign_in_generation();

// Attaches the handlers that exist so far (today: `connectors_cancel_sign_in`). The table of
// `dispatcher` must contain every command attached here.
void register_builtin_handlers(Dispatcher& dispatcher);

}  // namespace brind::commands
