#pragma once
// Long work of a command (a dialog waiting for the user, a credential-store call that may
// wait for an unlock prompt) runs on the blocking pool and settles the call's reply from
// there, so neither a worker of the command pool nor the main loop waits for it.

#include "commands/dispatcher.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>

namespace brind::commands {

using BlockingJob = std::function<Result<nlohmann::ordered_json>()>;

// Takes over the call's reply, starts `job` on the blocking pool and returns at once; the
// job's result (or its error text) settles the reply when it ends. A job that throws
// settles it with "the blocking task failed: {what}". The handler returns what this returns.
Result<nlohmann::ordered_json> settle_from_blocking_job(const CommandContext& context, BlockingJob job);

}  // namespace brind::commands
