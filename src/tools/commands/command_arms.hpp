#pragma once
// The run_command, command_output and command_stop arms, and the delegation agent's pi_run,
// pi_list and pi_install, around the services of the modules above the tools.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/commands/command_services.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

struct CommandArmServices {
    BackgroundJobs jobs;
    BuiltinSkillFiles skill_files;  // the motion-video kit comes from these
};

// run_command: the whole-drive refusal, the kit restore, then the foreground run or a
// background job; command_output and command_stop read and end a job.
Result<nlohmann::json> tool_command(const CommandArmServices& services, const ToolContext& ctx,
                                    std::string_view name, const nlohmann::json& args);

// pi_run, pi_list, pi_install.
Result<nlohmann::json> tool_delegation(const DelegationAgent& agent, const ToolContext& ctx, std::string_view name,
                                       const nlohmann::json& args);

}  // namespace brind::tools
