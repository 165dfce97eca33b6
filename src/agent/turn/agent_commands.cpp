#include "agent/turn/agent_commands.hpp"

#include "agent/turn/agent_job.hpp"
#include "agent/turn/agent_services.hpp"
#include "agent/run/agent_turn.hpp"
#include "agent/run/answers.hpp"
#include "agent/turn/model_commands.hpp"
#include "agent/step/model_routing.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/turn/turn_control.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brind::commands {

template <>
struct RecordReader<agent::AgentTurn> {
    static Result<agent::AgentTurn> read(const nlohmann::json& value) { return agent::read_agent_turn(value); }
};
template <>
struct RecordReader<agent::AskAnswer> {
    static Result<agent::AskAnswer> read(const nlohmann::json& value) { return agent::read_ask_answer(value); }
};
template <>
struct RecordReader<agent::UiDialogAnswer> {
    static Result<agent::UiDialogAnswer> read(const nlohmann::json& value) {
        return agent::read_ui_dialog_answer(value);
    }
};

}  // namespace brind::commands

namespace brind::agent {
namespace {

using commands::CommandContext;
using commands::field;
using commands::NoArgs;
using nlohmann::ordered_json;

constexpr std::string_view k_module = "agent";

// A steering attachment: checked like a turn's attachment, queued as the page sent it.
struct SteerAttachment {
    nlohmann::json value;
    static Result<SteerAttachment> from_json(const nlohmann::json& value) {
        TRY(read_attachment(value));
        return SteerAttachment{value};
    }
};

struct RunAgentArgs {
    AgentTurn args;
    static constexpr auto fields = std::tuple{field("args", &RunAgentArgs::args)};
};
struct SessionArgs {
    std::string session_id;
    static constexpr auto fields = std::tuple{field("sessionId", &SessionArgs::session_id)};
};
struct StopAgentArgs {
    std::optional<std::string> session_id;
    static constexpr auto fields = std::tuple{field("sessionId", &StopAgentArgs::session_id)};
};
struct SteerAgentArgs {
    std::string session_id;
    std::string id;
    std::string prompt;
    std::optional<std::vector<SteerAttachment>> attachments;
    static constexpr auto fields =
        std::tuple{field("sessionId", &SteerAgentArgs::session_id), field("id", &SteerAgentArgs::id),
                   field("prompt", &SteerAgentArgs::prompt), field("attachments", &SteerAgentArgs::attachments)};
};
struct AgentConfirmArgs {
    std::string id;
    bool allow = false;
    bool remember = false;
    static constexpr auto fields = std::tuple{field("id", &AgentConfirmArgs::id),
                                              field("allow", &AgentConfirmArgs::allow),
                                              field("remember", &AgentConfirmArgs::remember)};
};
struct AgentAnswerArgs {
    std::string id;
    AskAnswer answer;
    static constexpr auto fields = std::tuple{field("id", &AgentAnswerArgs::id),
                                              field("answer", &AgentAnswerArgs::answer)};
};
struct DialogAnswerArgs {
    std::string id;
    UiDialogAnswer answer;
    static constexpr auto fields = std::tuple{field("id", &DialogAnswerArgs::id),
                                              field("answer", &DialogAnswerArgs::answer)};
};

bool from_answering_window(const CommandContext& ctx) { return ctx.webview_label == k_answering_window; }

// The running turns the commands work on.
Result<std::shared_ptr<RunRegistry>> turn_runs(const CommandContext& ctx) {
    if (!ctx.services().runs) return fail("The agent is not set up yet.");
    return ctx.services().runs;
}

// The turn runs as its own job; the command answers as soon as the job is started, and
// everything the turn has to say, its end included, reaches the page as agent events.
Result<ordered_json> run_agent_cmd(const CommandContext& ctx, const RunAgentArgs& a) {
    auto services = std::make_shared<AgentServices>(
        AgentServices{ctx.services().app, ctx.services().events, TRY(turn_runs(ctx)), ctx.services().run_hooks,
                      ctx.services().data_dir});
    if (ctx.services().runtime_keys) services->runtime_keys = ctx.services().runtime_keys;
    const auto& desktop = ctx.services().desktop;
    TRY(start_turn_job(a.args, {.services = std::move(services),
                                .state = ctx.services().state,
                                .hooks = default_job_hooks(desktop ? desktop->restore_after_computer_use
                                                                   : std::function<void()>())}));
    return ordered_json(nullptr);
}

Result<ordered_json> run_active_cmd(const CommandContext& ctx, const SessionArgs& a) {
    return ordered_json(TRY(turn_runs(ctx))->run_is_active(a.session_id));
}

Result<ordered_json> stop_agent_cmd(const CommandContext& ctx, const StopAgentArgs& a) {
    // Any window that may invoke commands may stop a turn: the overlay shown during desktop
    // control has a Stop button of its own, and stopping can only take work away.
    const DesktopHandback& desktop = ctx.services().desktop ? *ctx.services().desktop : DesktopHandback{};
    stop_agent(*TRY(turn_runs(ctx)), a.session_id, desktop);
    return ordered_json(nullptr);
}

Result<ordered_json> steer_agent_cmd(const CommandContext& ctx, const SteerAgentArgs& a) {
    if (!from_answering_window(ctx)) return fail(std::string(k_steer_refused));
    std::vector<nlohmann::json> attachments;
    if (a.attachments)
        for (const auto& attachment : *a.attachments) attachments.push_back(attachment.value);
    return ordered_json(steer_agent(*TRY(turn_runs(ctx)), a.session_id, a.id, a.prompt, std::move(attachments)));
}

Result<ordered_json> agent_confirm_cmd(const CommandContext& ctx, const AgentConfirmArgs& a) {
    if (!from_answering_window(ctx)) return fail(std::string(k_answer_refused));
    return ordered_json(approval_answers().deliver(a.id, ApprovalAnswer{a.allow, a.remember}));
}

Result<ordered_json> agent_answer_cmd(const CommandContext& ctx, const AgentAnswerArgs& a) {
    if (!from_answering_window(ctx)) return fail(std::string(k_answer_refused));
    return ordered_json(question_answers().deliver(a.id, a.answer));
}

Result<ordered_json> pi_ui_response_cmd(const CommandContext& ctx, const DialogAnswerArgs& a) {
    if (!from_answering_window(ctx)) return fail(std::string(k_answer_refused));
    // Whether a dialog was still waiting is not the page's concern.
    (void)dialog_answers().deliver(a.id, a.answer);
    return ordered_json(nullptr);
}

// measures_speed: whether the page's speed meter shows only the measured speed of a model.
struct ModelArgs {
    std::string model;
    static constexpr auto fields = std::tuple{field("model", &ModelArgs::model)};
};

}  // namespace

void register_agent_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    r.add<RunAgentArgs>("run_agent_cmd", run_agent_cmd);
    r.add<SessionArgs>("run_active", run_active_cmd);
    r.add<StopAgentArgs>("stop_agent", stop_agent_cmd);
    r.add<SteerAgentArgs>("steer_agent", steer_agent_cmd);
    r.add<AgentConfirmArgs>("agent_confirm", agent_confirm_cmd);
    r.add<AgentAnswerArgs>("agent_answer", agent_answer_cmd);
    r.add<DialogAnswerArgs>("pi_ui_response", pi_ui_response_cmd);
    r.add<ModelArgs>("measures_speed", [](const CommandContext&, const ModelArgs& a) -> Result<ordered_json> {
        return ordered_json(measures_model_speed(a.model));
    });
    register_model_commands(dispatcher);
}

}  // namespace brind::agent
