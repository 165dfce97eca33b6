#pragma once
// The update_plan tool: the model sends its whole checklist on every call; the handler checks
// and normalises it and answers with the list as understood, how many steps are finished and
// a hint on what to do next. It keeps no state. The step loop and the page read the same
// `items` argument through parse_plan_items, so all three see the same steps.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::tools {

enum class PlanStatus { pending, in_progress, done, skipped };

struct PlanItem {
    std::string text;  // 1 to 200 characters, white space runs folded to one blank
    PlanStatus status = PlanStatus::pending;

    bool operator==(const PlanItem&) const = default;
};

inline constexpr std::size_t k_plan_max_steps = 20;
inline constexpr std::size_t k_plan_max_text_chars = 200;

// The word a status is written as in every result.
std::string_view plan_status_word(PlanStatus status);

// The steps of an update_plan call's arguments, or the sentence that tells the model what to
// correct.
Result<std::vector<PlanItem>> parse_plan_items(const nlohmann::json& args);

// The steps still pending or in progress, in plan order; empty when all are finished.
std::vector<std::reference_wrapper<const PlanItem>> unfinished_plan_steps(
    const std::vector<PlanItem>& items);

// The update_plan handler: {items, finished, total, next}.
Result<nlohmann::json> tool_update_plan(const nlohmann::json& args);

}  // namespace brind::tools
