#pragma once
// The page commands of the jobs module: the terminal commands, the CLI transcript and the
// battles.

namespace brind::commands {
class Dispatcher;
}

namespace brind::jobs {

void register_jobs_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::jobs
