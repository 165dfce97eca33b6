#include "jobs/job_tools.hpp"

#include "jobs/background_jobs.hpp"

namespace brind::jobs {

tools::BackgroundJobs background_jobs_service() {
    tools::BackgroundJobs service;
    service.spawn = [](const tools::ToolContext& ctx, std::string_view command, std::optional<std::string> wait_for,
                       std::optional<std::uint64_t> wait_seconds) {
        return spawn_background_command(ctx.workspace_root, command, wait_for, wait_seconds, ctx.stop, ctx.job_tag);
    };
    service.read_output = [](std::string_view id, std::optional<std::string> wait_for,
                             std::optional<std::uint64_t> wait_seconds, const runtime::CancelToken& stop) {
        return read_background_output(id, wait_for, wait_seconds, stop);
    };
    service.stop = [](std::string_view id) { return stop_background_command(id); };
    return service;
}

}  // namespace brind::jobs
