#include "approval/gate.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "approval/gate_steps.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/providers.hpp"
#include "tools/call/result_texts.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::approval {

namespace {

using detail::GateCall;

// Holds the reply's screen-control lock until the gate call has its result.
class ScreenLease {
public:
    ScreenLease() = default;
    ScreenLease(const ScreenLease&) = delete;
    ScreenLease& operator=(const ScreenLease&) = delete;
    ~ScreenLease() {
        if (held_) held_->release();
    }
    bool take(const std::shared_ptr<ScreenControl>& screen, const runtime::CancelFlag* stop) {
        if (!screen->acquire(stop)) return false;
        held_ = screen;
        return true;
    }

private:
    std::shared_ptr<ScreenControl> held_;
};

// The screen request of a call that uses the screen: the desktop tools, and a screenshot of
// the real desktop (its "screen" target included).
std::optional<ApprovalRequest> screen_request(std::string_view tool, const nlohmann::json& args) {
    if (auto request = desktop_action_request(tool, args)) return request;
    if (tool == "take_screenshot" && tools::targets_desktop(args))
        return make_approval_request("screen", "Use your screen, mouse and keyboard", "Take a picture of your screen");
    return std::nullopt;
}

struct LevelAndRoot {
    std::string level = "ask";
    std::filesystem::path root;
};

LevelAndRoot level_and_root(const GateInput& input) {
    LevelAndRoot out;
    std::optional<std::string> workspace_setting;
    if (input.app_state && input.app_state->settings) {
        const state::Settings settings = input.app_state->settings->snapshot();
        out.level = state::normalize_approval_level(settings.approval);
        workspace_setting = settings.workspace_dir;
    }
    if (input.project_folder && !input.project_folder->empty())
        out.root = *input.project_folder;
    else
        out.root = state::workspace_dir(workspace_setting);
    return out;
}

bool upload_leaves_project(const GateCall& call) {
    if (call.tool != "browser_upload" || !call.args.is_object()) return false;
    auto it = call.args.find("paths");
    if (it == call.args.end() || !it->is_array()) return false;
    for (const auto& item : *it)
        if (item.is_string() && path_escapes_root(call.root, item.get<std::string>())) return true;
    return false;
}

struct ChromeJob {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<ApprovalRequest> request;
};

// The Chrome commit check as a job on the blocking pool. Nothing when it fails; stopped when
// the run is stopped first.
std::optional<std::optional<ApprovalRequest>> chrome_commit_request(const GateCall& call) {
    auto job = std::make_shared<ChromeJob>();
    runtime::spawn_blocking([job, check = call.services.chrome_commit_check, session = call.input.session_id,
                             tool = std::string(call.tool), args = call.args, stop = call.input.stop] {
        std::optional<ApprovalRequest> request;
        try {
            request = check(session, tool, args, stop);
        } catch (...) {
            request.reset();
        }
        std::lock_guard lock(job->mutex);
        job->request = std::move(request);
        job->done = true;
        job->done_signal.notify_all();
    });
    const runtime::CancelFlag* stop = call.input.stop.get();
    runtime::CancelCallback wake(stop, [job] {
        std::lock_guard lock(job->mutex);
        job->done_signal.notify_all();
    });
    std::unique_lock lock(job->mutex);
    job->done_signal.wait(lock, [&] { return job->done || (stop && stop->raised()); });
    // A check that ended because of the stop answers nothing: the call is stopped, not let through.
    if (!job->done || (stop && stop->raised())) return std::nullopt;
    if (job->request && job->request->kind != "chrome-commit") job->request->kind = "chrome-commit";
    return job->request;
}

GateResult refused_for_bad_input() {
    return GateResult::refuse(tools::ToolOutcome{
        "Not allowed", "ERROR: This step could not be checked, so it was not run. Do not try it another way.",
        std::nullopt, false});
}

// Steps 4 to 9 for a call on a side other than Chat; `screen` is the screen request when
// the call uses the screen and screen control is not yet allowed for the reply.
GateResult gate_code_side(std::string_view tool, const nlohmann::json& args, const GateInput& input,
                          const GateServices& services, std::optional<ApprovalRequest> screen) {
    LevelAndRoot lr = level_and_root(input);
    GateCall call{tool, args, input, services, std::move(lr.level), std::move(lr.root)};
    call.has_project = input.project_folder && !input.project_folder->empty();
    detail::update_chat_marks(call);

    std::optional<ApprovalRequest> request;
    if (services.chrome_commit_check && tools::targets_chrome(args) &&
        (call.level != "full" || upload_leaves_project(call))) {
        auto checked = chrome_commit_request(call);
        if (!checked) return GateResult::stopped();
        request = std::move(*checked);
    }
    if (!request) request = detail::protected_folder_request(call);
    if (!request) request = std::move(screen);
    if (!request) request = detail::level_request(call);
    if (!request) return GateResult::allow();
    const AskingContext asking{input.session_id, input.from_phone, input.screen.get(), &services.ask};
    return decide_with_user(*request, tool, asking);
}

GateResult gate_unchecked(std::string_view tool, const nlohmann::json& args, const GateInput& input,
                          const GateServices& services) {
    if (auto refused = refuse_memory_in_private_chat(input.private_chat, tool)) return GateResult::refuse(*refused);
    if (input.chat_side) {
        if (auto refused = chat_side_guard(tool, args, input.chat)) return GateResult::refuse(*refused);
        return GateResult::allow();
    }
    auto screen = screen_request(tool, args);
    // A step its tool will refuse is refused here, in the tool's own words, before anyone is
    // asked to allow it.
    if (screen && services.screen_refusal)
        if (auto text = services.screen_refusal(tool, args))
            return GateResult::refuse(tools::failure_outcome(tool, Error(std::move(*text))));
    if (!input.confirm_screen || input.from_phone) return gate_code_side(tool, args, input, services, std::nullopt);
    if (!screen) return gate_code_side(tool, args, input, services, std::nullopt);

    // Screen calls of one reply are decided one after another, each seeing the answer to the
    // one before: the lock is held until this call has its result.
    const std::shared_ptr<ScreenControl> record = input.screen ? input.screen : std::make_shared<ScreenControl>();
    GateInput held = input;
    held.screen = record;
    ScreenLease lease;
    if (!lease.take(record, input.stop.get())) return GateResult::stopped();
    if (record->refused()) return GateResult::refuse(screen_refusal());
    if (record->allowed()) screen.reset();
    return gate_code_side(tool, args, held, services, std::move(screen));
}

}  // namespace

GateResult gate_tool_call(std::string_view tool, const nlohmann::json& args, const GateInput& input,
                          const GateServices& services) {
    try {
        return gate_unchecked(text::trim(tool), args, input, services);
    } catch (...) {
        return refused_for_bad_input();
    }
}

}  // namespace brind::approval
