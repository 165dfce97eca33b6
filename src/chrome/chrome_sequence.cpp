// browser_sequence in the user's Chrome one request per step: at most 12 steps, a stop at the
// first failure, and the off-limits guard again before every later click, press and type,
// since an earlier step may have navigated there.

#include "chrome/chrome_tools.hpp"

#include "pane/actions/page_target.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace brind::chrome {

using nlohmann::json;

namespace {

// The step as the extension receives it: without `action`, `submit` as a boolean.
json step_request(const json& step) {
    if (!step.is_object()) return step;
    json request = step;
    request.erase("action");
    if (request.contains("submit")) request["submit"] = tools::json_arg_bool(step, "submit") == true;
    return request;
}

std::int64_t wait_length_ms(const json& step) {
    const std::optional<double> ms = tools::json_arg_has_number(step, "ms");
    if (!ms) return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(*ms), 0.0, double(pane::k_max_wait_step.count())));
}

Result<json> wait_in_slices(const runtime::CancelFlag& stop, std::int64_t total) {
    std::int64_t waited = 0;
    while (waited < total) {
        if (stop.raised()) return fail(std::string(k_tool_cancelled_text));
        const auto slice = std::min<std::int64_t>(pane::k_wait_slice.count(), total - waited);
        if (runtime::clock().sleep_for(std::chrono::milliseconds(slice), &stop)) return fail(std::string(k_tool_cancelled_text));
        waited += slice;
    }
    return json{{"waitedMs", total}};
}

Result<json> run_step(const tools::ToolContext& ctx, const std::string& action, const json& step) {
    const runtime::CancelFlag& stop = stop_flag_of(ctx.stop);
    if (action == "wait") return wait_in_slices(stop, wait_length_ms(step));
    const json request = step_request(step);
    json answer = TRY(ask_chrome_and_note_url(ctx.session_id, action, request, stop));
    if (action == "scroll" && pane::element_target_from_args(request) &&
        !(answer.is_object() && answer.contains("scrolledTo")))
        return fail(std::string(k_old_scroll_text));
    return answer;
}

}  // namespace

Result<json> run_chrome_sequence_steps(const ChromeToolEnv& env, const tools::ToolContext& ctx, const json& args) {
    const json* steps = args.is_object() ? brind::json::member(args, "steps") : nullptr;
    if (!steps || !steps->is_array() || steps->empty()) return fail(std::string(pane::k_missing_steps_text));
    if (steps->size() > pane::k_max_sequence_steps) return fail(std::string(pane::k_too_many_steps_text));
    json records = json::array();
    std::optional<json> latest_page;
    for (std::size_t i = 0; i < steps->size(); ++i) {
        if (ctx.stopped()) return fail(std::string(k_tool_cancelled_text));
        const json& step = (*steps)[i];
        const std::string action = chrome_step_action(step);
        const bool works_page = text::is_one_of(action, {"click", "press", "type"});
        if (i > 0 && works_page)
            if (auto refused = check_off_limits_chrome_page(env, ctx)) return fail(*refused);
        if (!works_page && !text::is_one_of(action, {"hover", "scroll", "wait"}))
            return fail("step " + std::to_string(i + 1) + " has unknown action '" + action +
                        "'; use click, type, press, scroll, hover or wait");
        auto answer = run_step(ctx, action, step);
        if (!answer && action == "wait") return fail(answer.error().message());  // only a stop ends a wait
        if (!answer)
            return fail("step " + std::to_string(i + 1) + " (" + action + ") failed after " + std::to_string(i) +
                        " completed step(s): " + answer.error().message());
        if (answer->is_object() && answer->contains("page")) {
            latest_page = std::move((*answer)["page"]);
            answer->erase("page");
        }
        records.push_back(json{{"action", action}, {"result", std::move(*answer)}});
    }
    json result{{"ok", true}, {"did", "ran " + std::to_string(steps->size()) + " step(s)"}, {"steps", std::move(records)}};
    if (latest_page) result["page"] = std::move(*latest_page);
    return result;
}

}  // namespace brind::chrome
