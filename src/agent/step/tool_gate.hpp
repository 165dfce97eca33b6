#pragma once
// The approval gate as the tool-call executor calls it: the step context turned into the
// gate's input, and the user asked through a confirm event that the page answers with
// agent_confirm.

#include <memory>

#include "agent/events/event_emitter.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"
#include "approval/gate.hpp"
#include "platform/runtime.hpp"

namespace brind::agent {

// What the gate reads of one call's step context.
approval::GateInput gate_input(const StepContext& context);

// Opens an entry in approval_answers() for the chat, sends the confirm event and waits for
// the answer or the stop; the entry is gone when it returns. No emitter: nobody can answer,
// the step is denied.
approval::AskUser ask_through_page(std::shared_ptr<EventEmitter> events, runtime::CancelToken stop);

// The executor's gate: Allow goes on, a refusal is the call's outcome, a stop fails the call
// with "cancelled". `services.ask` is replaced for each call by one that asks the call's
// chat through its own emitter.
ToolGate make_tool_gate(approval::GateServices services);

}  // namespace brind::agent
