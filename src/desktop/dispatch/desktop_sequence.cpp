#include "desktop/dispatch/desktop_sequence.hpp"

#include "a11y/control_workers.hpp"
#include "a11y/scan_table.hpp"
#include "desktop/tools/action_effect.hpp"
#include "desktop/tools/desktop_context.hpp"
#include "desktop/access/desktop_facts.hpp"
#include "desktop/tools/desktop_launch.hpp"
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/input/sequence_clicks.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/channel.hpp"
#include "platform/text.hpp"

#include <map>

namespace brind::desktop {
namespace {

using nlohmann::json;

const std::map<std::string, DesktopHandler, std::less<>>& ds_actions() {
    static const auto* actions = new std::map<std::string, DesktopHandler, std::less<>>{
        {"focus", desktop_focus}, {"launch", desktop_launch}, {"click", desktop_click}, {"drag", desktop_drag},
        {"draw", desktop_draw},   {"type", desktop_type},     {"keys", desktop_keys},   {"scroll", desktop_scroll},
        {"move", desktop_move},   {"wait", desktop_wait},
    };
    return *actions;
}

std::string ds_action(const json& step) { return json_arg_text(step, "action").value_or(""); }

std::string ds_failed(std::size_t number, std::string_view action, std::size_t done, std::string_view error) {
    return "step " + std::to_string(number) + " (" + std::string(action) + ") failed after " + std::to_string(done) +
           " completed step(s): " + std::string(error);
}

bool ds_same_window(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return text::ascii_lower(*a) == text::ascii_lower(*b);
}

// A sequence-level window reaches the steps that name a control and have no window of their own.
json ds_with_window(const json& step, const std::optional<std::string>& window) {
    if (!window || !step.is_object() || json_arg_text(step, "window")) return step;
    const std::string action = ds_action(step);
    const bool names = (action == "type" && json_arg_text(step, "element")) ||
                       (action == "click" && (json_arg_text(step, "element") || json_arg_text(step, "text") ||
                                              json_arg_text(step, "name")));
    if (!names) return step;
    json copy = step;
    copy["window"] = *window;
    return copy;
}

struct Position {
    std::size_t first = 0;       // the group's first step
    std::size_t step_count = 0;  // steps of the whole sequence
    bool screenshot = false;
};

// The clicks of one group, each found (and maybe already acted on) by the worker.
struct GroupRun {
    std::vector<SequenceClickTarget> records;
    std::optional<std::string> error;
};

GroupRun ds_wait_for_worker(const tools::ToolContext& ctx, std::uint32_t window, std::size_t size,
                            const runtime::CancelToken& cancel, runtime::Receiver<a11y::FoundMessage>& found,
                            runtime::Receiver<a11y::StepReply>& step) {
    GroupRun run;
    for (std::size_t k = 0; k < size; ++k) {
        if (ctx.stopped()) {
            cancel->raise();
            run.error = std::string(k_cancelled_text);
            return run;
        }
        auto got = found.recv_for(k_group_found_wait);
        if (got.status != runtime::RecvStatus::value) {
            a11y::mark_window_scan_timed_out(window, cancel);
            auto late = step.try_recv();
            run.error = late.status == runtime::RecvStatus::value && !*late.value ? late.value->error().message()
                                                                                   : std::string(k_group_silent_text);
            return run;
        }
        if (!*got.value) {
            run.error = got.value->error().message();
            return run;
        }
        const ListedControl control = listed_control(**got.value);
        auto outcome = step.recv_for(k_group_outcome_wait);
        if (outcome.status != runtime::RecvStatus::value) {
            cancel->raise();
            run.records.push_back({control, ControlOutcome{std::string(k_group_assumed_word), ClickOutcome::invoked_late}});
            return run;
        }
        if (!*outcome.value) {
            cancel->raise();
            run.error = outcome.value->error().message();
            return run;
        }
        const std::optional<std::string>& word = **outcome.value;
        if (!word) {
            run.records.push_back({control, std::nullopt});
            return run;
        }
        run.records.push_back({control, ControlOutcome{*word, ClickOutcome::invoked}});
    }
    return run;
}

// Runs the named clicks `group` (steps from pos.first on); the number of steps handled.
Result<std::size_t> ds_run_group(const DesktopEnv& env, const tools::ToolContext& ctx, const Position& pos,
                                 const std::vector<ElementTarget>& group, const json& first_step, json& results) {
    const UserWindow window = TRY(resolve_window_target(first_step, true));
    SequenceClickContext clicks{&ctx, &env, pos.first, pos.step_count, pos.screenshot, window.title};
    auto failed = [&](const GroupRun& run, std::string_view error) -> Result<std::size_t> {
        (void)run_sequence_clicks(clicks, run.records, results);
        return fail(ds_failed(pos.first + 1 + run.records.size(), "click", results.size(), error));
    };
    const a11y::DesktopFacts facts = desktop_facts();
    auto claim = a11y::claim_window_scan(window.window_id, facts);
    if (!claim) return failed({}, claim.error().message());
    auto [found_tx, found_rx] = runtime::make_channel<a11y::FoundMessage>();
    auto [step_tx, step_rx] = runtime::make_channel<a11y::StepReply>();
    const runtime::CancelToken cancel = claim->cancel;
    a11y::SequenceRequest request;
    request.guard = std::move(claim->guard);
    request.window = window.window_id;
    request.cancel = cancel;
    request.facts = facts;
    request.found = std::move(found_tx);
    request.step = std::move(step_tx);
    for (const ElementTarget& target : group) request.steps.push_back({target.name, target.role});
    request.run_stop = ctx.stop;
    request.step_count = group.size();
    if (!a11y::start_sequence_worker(std::move(request))) return failed({}, k_no_worker_text);
    const GroupRun run = ds_wait_for_worker(ctx, window.window_id, group.size(), cancel, found_rx, step_rx);
    if (run.error) return failed(run, *run.error);
    return run_sequence_clicks(clicks, run.records, results);
}

Result<void> ds_check_limits(const json& steps) {
    std::size_t actions = 0;
    for (const json& step : steps)
        if (ds_action(step) != "wait") ++actions;
    if (actions > k_sequence_action_limit || steps.size() > k_sequence_step_limit)
        return fail("desktop_sequence supports at most 12 actions per call (" + std::to_string(actions) +
                    " given); wait steps do not count, up to 24 steps in all");
    return {};
}

// The run of consecutive named clicks on one window that starts at `i`; empty when fewer
// than two.
std::vector<ElementTarget> ds_group_at(const std::vector<json>& steps, std::size_t i) {
    std::vector<ElementTarget> group;
    const auto first = element_click_target(steps[i]);
    if (!first) return group;
    group.push_back(*first);
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
        const auto next = element_click_target(steps[j]);
        if (!next || !ds_same_window(next->window, first->window)) break;
        group.push_back(*next);
    }
    if (group.size() < 2) group.clear();
    return group;
}

Result<json> ds_run(const DesktopEnv& env, const tools::ToolContext& ctx, const std::vector<json>& steps,
                    bool screenshot) {
    json results = json::array();
    for (std::size_t i = 0; i < steps.size();) {
        if (ctx.stopped()) {
            release_held_input();
            return fail(std::string(k_cancelled_text));
        }
        if (const auto group = ds_group_at(steps, i); !group.empty()) {
            i += TRY(ds_run_group(env, ctx, {i, steps.size(), screenshot}, group, steps[i], results));
            continue;
        }
        const std::string action = ds_action(steps[i]);
        const auto handler = ds_actions().find(action);
        if (handler == ds_actions().end())
            return fail("step " + std::to_string(i + 1) + " has unknown action '" + action +
                        "'; use focus, launch, click, drag, draw, type, keys, scroll, move or wait");
        Result<json> done = [&] {
            // Only the last step waits to see what it changed, and not when a picture follows.
            NoEffectCheckScope quiet(i + 1 != steps.size() || screenshot);
            return handler->second(env, ctx, steps[i]);
        }();
        if (!done) return fail(ds_failed(i + 1, action, results.size(), done.error().message()));
        const auto did = done->is_object() ? done->find("did") : done->end();
        results.push_back({{"action", action},
                           {"did", done->is_object() && did != done->end() && did->is_string() ? did->get<std::string>()
                                                                                                 : action}});
        ++i;
    }
    return results;
}

}  // namespace

Result<json> desktop_sequence(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const auto given = args.is_object() ? args.find("steps") : args.end();
    if (!args.is_object() || given == args.end() || !given->is_array() || given->empty())
        return fail(std::string(k_missing_steps_text));
    TRY(ds_check_limits(*given));
    const std::optional<std::string> window = json_arg_text(args, "window");
    std::vector<json> steps;
    for (const json& step : *given) steps.push_back(ds_with_window(step, window));
    const bool screenshot = tools::json_arg_bool(args, "screenshot").value_or(false);
    json results;
    {
        InDesktopSequenceScope sequence;
        ActionSequenceScope jumps;
        results = TRY(ds_run(env, ctx, steps, screenshot));
    }
    return json{{"ok", true},
                {"did", "ran " + std::to_string(results.size()) + " step(s)"},
                {"steps", std::move(results)},
                {"state", desktop_state_for_result(env)}};
}

}  // namespace brind::desktop
