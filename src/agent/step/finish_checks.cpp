#include "agent/step/finish_checks.hpp"

#include <string>
#include <utility>

#include "agent/step/model_step.hpp"

namespace brind::agent {

namespace {

// A warning comes at the third identical failure in a row.
constexpr std::uint32_t k_failures_before_warning = 3;
// The checklist counts as stalled after this many calls, or this long, without a change.
constexpr std::uint32_t k_stall_calls = 12;
constexpr std::chrono::minutes k_stall_time{10};
// Nudges per plan version (checklist) and per run (plan not done).
constexpr std::uint32_t k_checklist_nudge_budget = 2;
constexpr std::uint32_t k_plan_nudge_budget = 2;

std::string bullet_list(const std::vector<std::reference_wrapper<const PlanItem>>& items) {
    std::string out;
    for (const PlanItem& item : items) {
        if (!out.empty()) out += '\n';
        out += "- " + item.text;
    }
    return out;
}

const PlanItem* current_plan_step(const std::vector<PlanItem>& items) {
    for (const auto& item : items)
        if (item.status == PlanStatus::in_progress) return &item;
    const auto open = tools::unfinished_plan_steps(items);
    return open.empty() ? nullptr : &open.front().get();
}

}  // namespace

llm::ChatMessage nudge_message(const StepContext& context, std::string text, std::string_view notice) {
    // Helpers' nudges stay inside their own conversation; only the run itself tells the user.
    if (context.depth == 0) context.notice(std::string(notice));
    llm::ChatMessage m;
    m.role = "user";
    m.content = std::move(text);
    return m;
}

std::optional<std::string> repeated_failure_warning(RepeatFailureState& state, std::string_view tool_name,
                                                    const nlohmann::json& arguments, bool ok) {
    if (ok) {
        state.last_key.reset();
        state.failure_count = 0;
        state.warned = false;
        return std::nullopt;
    }
    std::string key = std::string(tool_name) + '\x01' + arguments.dump();
    if (state.last_key != key) {
        state.last_key = std::move(key);
        state.failure_count = 1;
        state.warned = false;
        return std::nullopt;
    }
    ++state.failure_count;
    if (state.failure_count < k_failures_before_warning || state.warned) return std::nullopt;
    state.warned = true;
    const std::string_view ending =
        state.plain_text_answer
            ? "stop calling tools and answer the user in plain text, saying plainly what you found and what you "
              "could not check"
            : "finish now with `done` and say plainly what works and what you could not verify";
    return "The same " + std::string(tool_name) + " call with the same arguments has now failed " +
           std::to_string(state.failure_count) + " times. Stop retrying it. Change the approach, or " +
           std::string(ending) + ".";
}

std::optional<std::string> left_out_steps_nudge(RunWorkRecord& record) {
    if (record.left_out_steps.empty()) return std::nullopt;
    const std::vector<std::string> steps = std::exchange(record.left_out_steps, {});
    std::string text = "Your update_plan left out a step that was still in progress:\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) text += '\n';
        text += "- " + steps[i];
    }
    text +=
        "\nA step is closed by marking it done or skipped, not by dropping it from the list. Put it back with its "
        "real status, or keep it and mark it skipped.";
    return text;
}

std::optional<std::string> checklist_stall_nudge(RunWorkRecord& record, std::chrono::steady_clock::time_point now) {
    const bool too_many_calls = record.calls_since_plan_change >= k_stall_calls;
    const bool too_long = record.last_plan_change && now - *record.last_plan_change >= k_stall_time;
    if (!too_many_calls && !too_long) return std::nullopt;
    // The next stall is measured from here, whether or not this one is told.
    record.calls_since_plan_change = 0;
    record.last_plan_change = now;
    if (record.checklist_nudges >= k_checklist_nudge_budget) return std::nullopt;
    ++record.checklist_nudges;
    const PlanItem* step = current_plan_step(record.plan_items);
    if (!step) return std::nullopt;
    return "Your checklist has not moved in " + std::to_string(k_stall_calls) + " steps or " +
           std::to_string(k_stall_time.count()) + " minutes; the user is watching it. The current step is: \"" +
           step->text +
           "\". If it is finished, call update_plan now and mark it done with the next step in_progress. If it is "
           "stuck, change approach or mark it skipped and say why - do not keep circling on it.";
}

CheckOutcome plan_not_done_check(RunWorkRecord& record) {
    const auto open = tools::unfinished_plan_steps(record.plan_items);
    if (open.empty()) return CheckOutcome::none();
    const std::string list = bullet_list(open);
    if (record.plan_nudges < k_plan_nudge_budget) {
        ++record.plan_nudges;
        const std::size_t n = open.size();
        return CheckOutcome::nudge("Not done yet: your plan still has " + std::to_string(n) + " open step" +
                                   (n == 1 ? "" : "s") + ":\n" + list +
                                   "\nFinish them, then call update_plan with each one marked done. A step that "
                                   "turned out not to be needed is marked skipped - say why in your summary. Then "
                                   "call done again.");
    }
    return CheckOutcome::note("\n\nNot finished from the plan:\n" + list);
}

std::string done_summary(const nlohmann::json& arguments) {
    if (arguments.is_object())
        if (const auto it = arguments.find("summary"); it != arguments.end() && it->is_string())
            return it->get<std::string>();
    return "Finished.";
}

}  // namespace brind::agent
