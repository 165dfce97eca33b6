#include "agent/tool_events.hpp"

namespace brind::agent {

// FIXME: the tool-event work replaces these placeholders.
void emit_tool_call_event(const StepContext&, const llm::ToolCall&) {}
void emit_tool_result_event(const StepContext&, const llm::ToolCall&, const tools::ToolOutcome&) {}

llm::ProviderResult<tools::ToolOutcome> run_tool_call_unless_stopped(const SubagentAllowance& allowance,
                                                                     const StepContext& context,
                                                                     const llm::ToolCall& call,
                                                                     const ToolServices& services) {
    return execute_tool_call(allowance, context, call, services);
}

llm::ProviderResult<tools::ToolOutcome> run_loop_tool_call(const StepContext& context, RunWorkRecord&,
                                                           std::string_view name, nlohmann::json arguments,
                                                           const ToolServices& services) {
    llm::ToolCall call{"call_bm_verify", std::string(name), std::move(arguments)};
    return execute_tool_call(SubagentAllowance{}, context, call, services);
}

}  // namespace brind::agent
