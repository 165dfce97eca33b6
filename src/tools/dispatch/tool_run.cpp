#include "tools/dispatch/dispatcher.hpp"

#include <algorithm>
#include <chrono>

#include "platform/text.hpp"
#include "tools/dispatch/computer_use.hpp"
#include "tools/call/result_texts.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

// Tools that only look: running one does not end the computer use of the run.
constexpr std::string_view k_keeps_computer_use[] = {"glob",        "grep",        "list_dir",  "read_file",
                                                     "find_files",  "run_command", "view_image", "update_plan",
                                                     "list_folder"};

bool keeps_computer_use(std::string_view name) {
    return std::ranges::find(k_keeps_computer_use, name) != std::end(k_keeps_computer_use);
}

void note_waited(json& result, std::chrono::steady_clock::duration waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds < 2 || !result.is_object()) return;
    result["waited_for_turn"] =
        std::to_string(seconds) + "s - another chat was using it, so this one waited its turn";
}

}  // namespace

std::optional<SharedSlot> slot_for_call(std::string_view name, const json& args, std::string_view session) {
    if (name.starts_with("browser_")) return targets_chrome(args) ? SharedSlot::user_chrome : SharedSlot::browser_pane;
    if (name.starts_with("desktop_")) return SharedSlot::desktop;
    if (name == "take_screenshot" && targets_desktop_for(args, session)) return SharedSlot::desktop;
    return std::nullopt;
}

ToolOutcome ToolDispatcher::run_tool_with_lease(const std::optional<ToolContext>& ctx,
                                                const runtime::CancelToken& stop, std::string_view name,
                                                const json& args) const {
    if (!ctx) return run_without_context(stop, name, args);
    if (stop && stop->raised()) return failure_outcome(name, Error("cancelled"));

    const std::string_view trimmed = text::trim(name);
    std::optional<LeaseGuard> lease;
    if (auto slot = slot_for_call(trimmed, args, ctx->session_id)) {
        auto got = leases_.acquire(*slot, ctx->session_id, stop.get());
        if (!got) return failure_outcome(name, got.error());
        lease.emplace(std::move(*got));
        if (*slot == SharedSlot::desktop) note_computer_use_session(ctx->session_id);
        // The first pane call of a chat binds the pane to that chat's tab; whatever the page
        // answers, the tool runs.
        if (*slot == SharedSlot::browser_pane && lease->newly_taken() && ctx->app && handlers_.pane.claim)
            handlers_.pane.claim(*ctx, k_pane_claim_limit);
    }

    Result<json> result = dispatch_tool(*ctx, name, args);

    // A tool that does not drive the desktop ends this chat's computer use; another chat's
    // call never takes the desktop from the chat that holds it.
    if (!lease && !keeps_computer_use(trimmed) && ctx->app && computer_use_active.load() &&
        handlers_.desktop.restore_after_computer_use && leases_.holds_desktop(ctx->session_id))
        handlers_.desktop.restore_after_computer_use(*ctx);

    if (lease && result) note_waited(*result, lease->waited());
    lease.reset();
    return tool_outcome(name, result, handlers_.connectors.describe);
}

ToolOutcome ToolDispatcher::run_without_context(const runtime::CancelToken& stop, std::string_view name,
                                                const json& args) const {
    const auto& h = handlers_;
    const std::optional<std::string> no_project;
    auto run = [&]() -> Result<json> {
        auto missing = [&]() -> Result<json> { return std::unexpected(not_in_this_build(name)); };
        if (name == "remember") return h.knowledge.remember ? h.knowledge.remember(args, no_project) : missing();
        if (name == "use_skill" || name == "save_skill")
            return h.knowledge.skill_tools ? h.knowledge.skill_tools(name, args, no_project) : missing();
        if (name == "web_search") return h.search.web_search ? h.search.web_search(args, stop) : missing();
        if (name == "update_plan") return h.update_plan ? h.update_plan(args) : missing();
        if (name == "generate_image" || name == "generate_video")
            return h.media ? h.media(name, args, no_project, stop) : missing();
        if (name == "request_full_power") return h.request_full_power ? h.request_full_power(args) : missing();
        if (name.starts_with("mcp__")) return h.connectors.call ? h.connectors.call(name, args) : missing();
        return fail(std::string(k_needs_project_text));
    };
    return tool_outcome(name, run(), h.connectors.describe);
}

}  // namespace brind::tools
