#include "agent/step/tool_gate.hpp"

#include <utility>

#include "agent/events/agent_event.hpp"
#include "agent/run/answers.hpp"
#include "llm/name_scrub.hpp"
#include "platform/http.hpp"

namespace brind::agent {

approval::GateInput gate_input(const StepContext& context) {
    approval::GateInput in;
    in.session_id = context.session_id;
    in.chat_side = context.chat_side;
    in.project_folder = context.project_folder;
    in.app_state = context.app_state;
    in.stop = context.stop;
    in.from_phone = context.remote;
    in.confirm_screen = context.confirm_screen_control;
    in.private_chat = context.ephemeral;
    in.screen = context.screen_control;
    in.chat = approval::ChatSideState{context.link_guard, context.chat_paths};
    return in;
}

approval::AskUser ask_through_page(std::shared_ptr<EventEmitter> events, runtime::CancelToken stop) {
    return [events = std::move(events), stop = std::move(stop)](
               const approval::ConfirmRequest& req) -> std::optional<approval::UserAnswer> {
        if (stop && stop->raised()) return std::nullopt;
        if (!events) return approval::UserAnswer{};
        auto pending = approval_answers().open(req.session_id);
        AgentEvent::Confirm confirm{pending.id(), req.tool, req.request.title,
                                    llm::scrub_vendor_names(req.request.target, {}), req.remember,
                                    req.request.full};
        emit_agent_event(*events, AgentEvent{req.session_id, std::move(confirm)});
        auto answer = pending.wait(stop.get());
        if (answer) return approval::UserAnswer{answer->allow, answer->remember};
        if (stop && stop->raised()) return std::nullopt;
        return approval::UserAnswer{};  // the wait ended without an answer
    };
}

ToolGate make_tool_gate(approval::GateServices services) {
    return [services = std::move(services)](std::string_view name, const StepContext& context,
                                            const nlohmann::json& arguments)
               -> llm::ProviderResult<std::optional<tools::ToolOutcome>> {
        approval::GateServices call_services = services;
        call_services.ask = ask_through_page(context.events, context.stop);
        approval::GateResult result = approval::gate_tool_call(name, arguments, gate_input(context), call_services);
        switch (result.kind) {
            case approval::GateResult::Kind::allow: return std::optional<tools::ToolOutcome>();
            case approval::GateResult::Kind::stopped: return fail(std::string(http::k_cancelled));
            case approval::GateResult::Kind::refuse: break;
        }
        if (result.outcome) return std::optional<tools::ToolOutcome>(std::move(*result.outcome));
        return std::optional<tools::ToolOutcome>(tools::ToolOutcome{
            "Not allowed", "ERROR: This step was not allowed.", std::nullopt, false});
    };
}

}  // namespace brind::agent
