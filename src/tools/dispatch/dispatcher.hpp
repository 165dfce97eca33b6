#pragma once
// One approved tool call, from its name to its handler and back: `dispatch_tool` finds the
// handler that owns the name and returns its JSON result or error; `run_tool_with_lease`
// takes the shared slot the call needs first and turns the result into the call's outcome.
//
// Set-up builds one dispatcher with the handlers of the modules in the build and hands it to
// the agent; tests build their own with recording handlers and a lease table of their own.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/dispatch/leases.hpp"
#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

// The refusal of browser_open in the pane with options of the user's Chrome.
inline constexpr std::string_view k_chrome_only_open_text =
    "`device` and `check` work in the user's Chrome only: call browser_open again with target \"chrome\" (an "
    "http(s) address, localhost included), or leave them out for the pane.";
inline constexpr std::string_view k_task_in_loop_text = "task must be executed by the agent loop";
inline constexpr std::string_view k_needs_project_text = "project tools require an open project";
// How long the pane claim waits for the page's answer.
inline constexpr std::chrono::seconds k_pane_claim_limit{10};

// True when browser_open's arguments ask for what only the user's Chrome does: a `device`
// other than the desktop view, or `check`.
bool has_chrome_only_args(const nlohmann::json& args);

// Whether the dispatcher can run a tool in this build.
enum class CanRun {
    yes,             // its handler is set, and the services behind it where it has some
    no,              // one of the dispatcher's tools whose module or service is not in this build
    not_dispatched,  // not one of the dispatcher's tools: the run's own (ask_user, task) or unknown
};

// Fills the command, skill and delegation arms over their services, and the test of which of
// their tools those services can run.
void set_service_arms(ToolHandlers& handlers, CommandArmServices commands, SkillLibrary skills,
                      DelegationAgent delegation);

class ToolDispatcher {
public:
    explicit ToolDispatcher(ToolHandlers handlers, LeaseTable& leases = process_lease_table())
        : handlers_(std::move(handlers)), leases_(leases) {}

    // Runs one call by its name (trimmed of white space first). Synchronous; any thread, any
    // number at once. Every refusal is an error value.
    Result<nlohmann::json> dispatch_tool(const ToolContext& ctx, std::string_view name,
                                         const nlohmann::json& args) const;

    // Runs one call under the lease of the slot it drives, if any, and builds its outcome.
    // Blocks while the slot is another chat's; never fails. `ctx` is absent for a call with
    // no project or workspace; `stop` is the run's flag.
    ToolOutcome run_tool_with_lease(const std::optional<ToolContext>& ctx, const runtime::CancelToken& stop,
                                    std::string_view name, const nlohmann::json& args) const;

    // Whether a call of `name` (trimmed first) can run, by the route dispatch_tool takes with
    // a context. By name alone a browser tool can run when the pane or the user's Chrome can;
    // with the call's arguments, by the route they choose.
    CanRun can_run(std::string_view name) const;
    CanRun can_run(std::string_view name, const nlohmann::json& args) const;
    // The outcome of a call of a tool whose module is not in this build, as a call of it would
    // end: "{name} is not available in this build yet".
    ToolOutcome not_in_build_outcome(std::string_view name) const;

    const ToolHandlers& handlers() const { return handlers_; }
    LeaseTable& leases() const { return leases_; }

private:
    ToolOutcome run_without_context(const runtime::CancelToken& stop, std::string_view name,
                                    const nlohmann::json& args) const;
    CanRun can_run(std::string_view name, const nlohmann::json* args) const;

    ToolHandlers handlers_;
    LeaseTable& leases_;
};

// The slot a call of `session` drives, by its trimmed name and its arguments; none for most
// tools. A screenshot that does not say where it aims takes the desktop only while computer use
// is on for that chat.
std::optional<SharedSlot> slot_for_call(std::string_view trimmed_name, const nlohmann::json& args,
                                        std::string_view session);

}  // namespace brind::tools
