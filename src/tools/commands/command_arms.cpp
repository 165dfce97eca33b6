#include "tools/commands/command_arms.hpp"

#include <filesystem>

#include "platform/text.hpp"
#include "tools/commands/command_guards.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A background run, its output and its stop answer this while BackgroundJobs (spawn,
// read_output, stop) is empty, as in tests without the jobs module.
constexpr std::string_view k_no_background = "background commands are not available in this build yet";
// A DelegationAgent left empty (tests without the engine module) answers this.
constexpr std::string_view k_no_delegation = "the delegation agent is not available in this build yet";

// The kit is put back only when a film script is about to run in a project that has one.
std::vector<std::string> restore_kit_for(const CommandArmServices& services, const ToolContext& ctx,
                                         std::string_view command) {
    if (command.find(".mjs") == std::string_view::npos) return {};
    const fs::path video = fs::path(ctx.workspace_root) / "video";
    std::error_code ec;
    if (!fs::is_regular_file(video / "finish-film.mjs", ec)) return {};
    return restore_motion_kit(ctx, video, services.skill_files);
}

Result<json> run_command(const CommandArmServices& services, const ToolContext& ctx, const json& args) {
    const std::string command = TRY(json_arg_str(args, "command"));
    if (searches_whole_drive(command)) return fail(std::string(whole_drive_refusal()));
    const bool background = json_arg_bool(args, "background").value_or(false);
    if (background && !services.jobs.spawn) return fail(std::string(k_no_background));
    const std::vector<std::string> restored = restore_kit_for(services, ctx, command);
    Result<json> result = [&]() -> Result<json> {
        if (!background) return run_foreground_command(ctx, command, json_arg_u64(args, "timeoutSecs"));
        Result<json> started =
            services.jobs.spawn(ctx, command, json_arg_opt_str(args, "waitFor"), json_arg_u64(args, "waitSeconds"));
        if (started) announce_dev_server_url(ctx, *started);
        return started;
    }();
    if (result) add_kit_restored_note(*result, restored);
    return result;
}

Result<json> command_output(const CommandArmServices& services, const ToolContext& ctx, const json& args) {
    const std::string id = TRY(json_arg_str(args, "id"));
    if (!services.jobs.read_output) return fail(std::string(k_no_background));
    Result<json> result = services.jobs.read_output(id, json_arg_opt_str(args, "waitFor"),
                                                    json_arg_u64(args, "waitSeconds"), ctx.stop);
    if (result) announce_dev_server_url(ctx, *result);
    return result;
}

Result<json> command_stop(const CommandArmServices& services, const json& args) {
    const std::string id = TRY(json_arg_str(args, "id"));
    if (!services.jobs.stop) return fail(std::string(k_no_background));
    return services.jobs.stop(id);
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json status_object(const DelegationStatus& status) {
    json packages = json::array();
    for (const DelegationPackage& p : status.packages) {
        packages.push_back(
            json{{"source", p.source}, {"name", p.name}, {"path", optional_text(p.path)}, {"filtered", p.filtered}});
    }
    return json{{"installed", status.installed},
                {"version", optional_text(status.version)},
                {"binary", optional_text(status.binary)},
                {"packages", std::move(packages)},
                {"error", optional_text(status.error)}};
}

}  // namespace

Result<json> tool_command(const CommandArmServices& services, const ToolContext& ctx, std::string_view name,
                          const json& args) {
    if (name == "run_command") return run_command(services, ctx, args);
    if (name == "command_output") return command_output(services, ctx, args);
    if (name == "command_stop") return command_stop(services, args);
    return fail("unknown command tool " + std::string(name));
}

Result<json> tool_delegation(const DelegationAgent& agent, const ToolContext& ctx, std::string_view name,
                             const json& args) {
    if (name == "pi_run") {
        const std::string prompt = TRY(json_arg_str(args, "prompt"));
        if (!agent.run) return fail(std::string(k_no_delegation));
        DelegationRun run = TRY(agent.run(ctx, prompt, json_arg_opt_str(args, "model")));
        if (!run.success) {
            return fail("the delegated agent exited with code " + std::to_string(run.exit_code) + ": " +
                        std::string(text::trim(run.output)));
        }
        return json{{"ok", true}, {"exitCode", run.exit_code}, {"output", std::move(run.output)}};
    }
    if (name == "pi_list") {
        if (!agent.status) return fail(std::string(k_no_delegation));
        return status_object(TRY(agent.status(ctx.workspace_root)));
    }
    if (name == "pi_install") {
        const std::string source = TRY(json_arg_str(args, "source"));
        if (!agent.install) return fail(std::string(k_no_delegation));
        std::string output = TRY(agent.install(source, ctx.workspace_root));
        return json{{"ok", true}, {"source", source}, {"output", std::move(output)}};
    }
    return fail("unknown delegation tool " + std::string(name));
}

}  // namespace brind::tools
