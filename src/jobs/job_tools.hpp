#pragma once
// The background jobs as the tool dispatcher's command arms and the agent's run end reach
// them.

#include "tools/commands/command_services.hpp"

namespace brind::jobs {

// spawn, read_output and stop over the job table; a job belongs to the run of the call's
// job tag.
tools::BackgroundJobs background_jobs_service();

}  // namespace brind::jobs
