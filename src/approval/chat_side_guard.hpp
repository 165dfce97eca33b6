#pragma once
// The two guards that never ask: a temporary private chat keeps away from saved memory, and a
// Chat-side turn keeps its tool calls away from secrets and, once it has read the user's
// files, from connectors, notes and addresses the user never gave.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/call/tool_context.hpp"

namespace brind::approval {

class LinkGuard;
struct ChatGuard;

// What a Chat-side turn carries for its guard; either pointer null means "not available".
struct ChatSideState {
    std::shared_ptr<LinkGuard> read_record;
    std::shared_ptr<const ChatGuard> paths;
};

std::optional<tools::ToolOutcome> refuse_memory_in_private_chat(bool private_chat, std::string_view tool);

// Nothing to let the call go ahead, or the refusal.
std::optional<tools::ToolOutcome> chat_side_guard(std::string_view tool, const nlohmann::json& args,
                                                  const ChatSideState& state);

}  // namespace brind::approval
