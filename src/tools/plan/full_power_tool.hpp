#pragma once
// The request_full_power tool: the model asks the user to let it drive the whole desktop. The
// handler only answers; the page opens its full-power card from the tool_call event, and the
// answer tells the model to end its turn.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::tools {

inline constexpr std::string_view k_full_power_default_reason = "work outside the software";
inline constexpr std::string_view k_full_power_next =
    "The popup asking the user to activate the software's full power is on their screen now. "
    "End your turn here: in one or two short sentences, say this needs full power because it "
    "happens outside the software, and that once they activate it you will carry on with it "
    "automatically. Do not try the task another way and do not call this again for the same "
    "request.";

// {shown: true, reason, next}; never fails.
Result<nlohmann::json> tool_request_full_power(const nlohmann::json& args);

}  // namespace brind::tools
