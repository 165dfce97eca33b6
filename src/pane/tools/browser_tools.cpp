#include "pane/tools/browser_tools.hpp"

#include "pane/actions/browser_action.hpp"
#include "pane/tools/browser_bridge.hpp"
#include "pane/actions/page_actions.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/files/file_access.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace brind::pane {

using nlohmann::json;

namespace {

Result<void> not_stopped(const tools::ToolContext& ctx) {
    if (ctx.stopped()) return fail(std::string(k_cancelled_text));
    return {};
}

Result<void> has_window(const tools::ToolContext& ctx) {
    if (!ctx.app) return fail(std::string(k_needs_app_window_text));
    return {};
}

// The steps of a sequence's arguments, checked before anything reaches a page.
Result<const json*> sequence_steps(const json& args) {
    const json* steps = args.is_object() ? brind::json::member(args, "steps") : nullptr;
    if (!steps || !steps->is_array() || steps->empty()) return fail(std::string(k_missing_steps_text));
    if (steps->size() > k_max_sequence_steps) return fail(std::string(k_too_many_steps_text));
    return steps;
}

std::string step_action(const json& step) {
    const json* action = step.is_object() ? brind::json::member(step, "action") : nullptr;
    if (!action || !action->is_string()) return {};
    return std::string(text::trim(action->get_ref<const std::string&>()));
}

// The milliseconds of a wait step: 0 to 5000, whole; anything but a number is 0.
std::int64_t wait_ms(const json& step) {
    const json* ms = step.is_object() ? brind::json::member(step, "ms") : nullptr;
    if (!ms || !ms->is_number()) return 0;
    const double v = ms->get<double>();
    return static_cast<std::int64_t>(std::clamp(std::trunc(v), 0.0, double(k_max_wait_step.count())));
}

Result<json> wait_step(const PaneEnv& env, const json& step) {
    const std::int64_t total = wait_ms(step);
    std::int64_t waited = 0;
    while (waited < total) {
        if (env.stopped()) return fail(std::string(k_cancelled_text));
        const auto slice = std::min<std::int64_t>(k_wait_slice.count(), total - waited);
        if (runtime::clock().sleep_for(std::chrono::milliseconds(slice), env.stop.get()))
            return fail(std::string(k_cancelled_text));
        waited += slice;
    }
    return json{{"waitedMs", waited}};
}

bool works_the_page_in_sequence(std::string_view action) {
    return action == "click" || action == "type" || action == "press";
}

Result<json> run_step(const PaneEnv& env, std::string_view action, const json& step) {
    if (action == "click") return pane_click(env, step, true);
    if (action == "type") return pane_type(env, step, true);
    if (action == "press") return pane_press(env, step, true);
    if (action == "scroll") return pane_scroll(env, step, true);
    if (action == "hover") return pane_hover(env, step);
    return wait_step(env, step);
}

bool known_step(std::string_view action) {
    return works_the_page_in_sequence(action) || action == "scroll" || action == "hover" || action == "wait";
}

Result<json> native_sequence(const PaneEnv& env, std::string_view session, const json& args) {
    if (!pane_shown(env)) return fail(std::string(k_no_remote_page_text));
    const json& steps = *TRY(sequence_steps(args));
    TRY(begin_pane_driving(env, session));
    json done = json::array();
    std::size_t i = 0;
    for (const auto& step : steps) {
        ++i;
        if (env.stopped()) return fail(std::string(k_cancelled_text));
        const std::string action = step_action(step);
        if (works_the_page_in_sequence(action))
            if (auto address = pane_current_url(env); address && is_off_limits_page(*address, env.off_limits_domain))
                return fail(off_limits_text(env.off_limits_domain));
        if (!known_step(action))
            return fail("step " + std::to_string(i) + " has unknown action '" + action +
                        "'; use click, type, press, scroll, hover or wait");
        auto result = run_step(env, action, step);
        if (!result) {
            if (env.stopped()) return fail(std::string(k_cancelled_text));
            return fail("step " + std::to_string(i) + " (" + action + ") failed after " + std::to_string(i - 1) +
                        " completed step(s): " + result.error().message());
        }
        done.push_back(json{{"action", action}, {"result", std::move(*result)}});
    }
    runtime::clock().sleep_for(k_after_sequence_pause, env.stop.get());
    return json{{"ok", true}, {"did", "ran " + std::to_string(done.size()) + " step(s)"}, {"steps", std::move(done)}};
}

Result<json> through_interface(const tools::ToolContext& ctx, std::string_view action, const json& args) {
    json answer =
        TRY(send_browser_request(*ctx.app, ctx.session_id, action, args, ctx.stop, k_browser_action_seconds));
    return browser_action_result(answer);
}

std::string holds_text(const std::string& path, const std::string& what) {
    return path + " holds " + what + ", which is never handed to a web page";
}

}  // namespace

PaneEnv env_for_call(const PaneToolEnv& tools_env, const tools::ToolContext& ctx) {
    PaneEnv env = tools_env.pane;
    env.app = ctx.app;
    env.stop = ctx.stop;
    return env;
}

bool pane_shown(const PaneEnv& env) { return pane_state().marks.shown.load() && pane_exists(env); }

Result<json> run_browser_action(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, std::string_view action,
                                const json& args) {
    TRY(not_stopped(ctx));
    TRY(has_window(ctx));
    const PaneEnv env = env_for_call(tools_env, ctx);
    if (action != "open" && pane_shown(env)) return pane_browser_action(env, ctx.session_id, action, args);
    return through_interface(ctx, action, args);
}

Result<json> browser_sequence(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, const json& args) {
    TRY(not_stopped(ctx));
    TRY(sequence_steps(args));
    TRY(has_window(ctx));
    const PaneEnv env = env_for_call(tools_env, ctx);
    if (!pane_shown(env)) return through_interface(ctx, "sequence", args);
    return native_sequence(env, ctx.session_id, args);
}

Result<json> browser_upload(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, const json& args) {
    TRY(has_window(ctx));
    const PaneEnv env = env_for_call(tools_env, ctx);
    if (!pane_shown(env)) return fail(std::string(k_upload_needs_pane_text));
    const PathClassifier classify = tools_env.path_classifier ? tools_env.path_classifier() : PathClassifier{};
    const std::vector<std::string> paths = TRY(resolve_upload_paths(ctx, args, classify));
    json action_args{{"files", paths}};
    if (const json* selector = args.is_object() ? brind::json::member(args, "selector") : nullptr;
        selector && selector->is_string())
        if (std::string_view s = text::trim(selector->get_ref<const std::string&>()); !s.empty())
            action_args["selector"] = std::string(s);
    return run_browser_action(tools_env, ctx, "upload", action_args);
}

Result<json> pane_browser_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, const json& args) {
    CapturedPicture picture = TRY(capture_pane_screenshot(tools_env, ctx, args));
    return save_screenshot(ctx.workspace_root, args, "browser", picture.url, picture.bytes, k_screenshot_note);
}

Result<json> browser_action_result(const json& answer) {
    if (answer.is_object()) {
        if (const json* ok = brind::json::member(answer, "ok"); ok && *ok == json(true)) {
            const json* result = brind::json::member(answer, "result");
            return result ? *result : json(nullptr);
        }
        if (const json* error = brind::json::member(answer, "error"); error && error->is_string())
            return fail(error->get<std::string>());
    }
    return fail(std::string(k_browser_action_failed_text));
}

Result<std::vector<std::string>> resolve_upload_paths(const tools::ToolContext& ctx, const json& args,
                                                      const PathClassifier& classify) {
    std::vector<std::string> out;
    const json* paths = args.is_object() ? brind::json::member(args, "paths") : nullptr;
    if (paths && paths->is_array()) {
        for (const auto& item : *paths) {
            if (!item.is_string()) return fail("each path must be a string");
            const std::string& written = item.get_ref<const std::string&>();
            const std::filesystem::path resolved = TRY(tools::resolve_tool_path(ctx, written));
            const std::string shown = state::path_display_text(resolved);
            // A secret stays one wherever it sits: inside the project, or behind a link there.
            if (classify) {
                if (auto what = classify(written)) return fail(holds_text(shown, *what));
                if (auto what = classify(resolved.string())) return fail(holds_text(shown, *what));
            }
            struct stat info {};
            if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                return fail(std::string(k_no_file_prefix) + shown);
            out.push_back(text::lossy_utf8(resolved.string()));
        }
    }
    if (out.empty()) return fail(std::string(k_upload_needs_path_text));
    return out;
}

json attach_pane_read(const PaneToolEnv& tools_env, const tools::ToolContext& ctx, const json& args, json result) {
    if (tools::json_arg_bool(args, "read") != true || (result.is_object() && result.contains("page"))) return result;
    if (!ctx.app) return result;
    const PaneEnv env = env_for_call(tools_env, ctx);
    if (!pane_shown(env)) return result;
    auto read = pane_browser_action(env, ctx.session_id, "read", json{{"max", k_read_after_open_elements}});
    if (!read || !result.is_object()) return result;
    json page = std::move(*read);
    auto non_empty_path = [](const json& j) {
        const json* p = j.is_object() ? brind::json::member(j, "path") : nullptr;
        return p && p->is_string() && !p->get_ref<const std::string&>().empty() ? p : nullptr;
    };
    if (page.is_object() && !non_empty_path(page))
        if (const json* path = non_empty_path(result)) page["path"] = *path;
    result["page"] = std::move(page);
    return result;
}

tools::PaneHandlers pane_tool_handlers(PaneToolEnv tools_env) {
    auto env = std::make_shared<const PaneToolEnv>(std::move(tools_env));
    tools::PaneHandlers h;
    h.run_action = [env](const tools::ToolContext& ctx, std::string_view action, const json& args) {
        return run_browser_action(*env, ctx, action, args);
    };
    h.sequence = [env](const tools::ToolContext& ctx, const json& args) { return browser_sequence(*env, ctx, args); };
    h.upload = [env](const tools::ToolContext& ctx, const json& args) { return browser_upload(*env, ctx, args); };
    h.screenshot = [env](const tools::ToolContext& ctx, const json& args) {
        return pane_browser_screenshot(*env, ctx, args);
    };
    h.after_open = [env](const tools::ToolContext& ctx, const json& args, json result) {
        return attach_pane_read(*env, ctx, args, std::move(result));
    };
    h.after_action = [env](const tools::ToolContext& ctx, const json& args, json result) {
        return attach_pane_screenshot(*env, ctx, args, std::move(result));
    };
    // The outcome does not matter: a page that cannot bind its tab still gets the call.
    h.claim = [](const tools::ToolContext& ctx, std::chrono::seconds limit) {
        if (!ctx.app) return;
        (void)send_browser_request(*ctx.app, ctx.session_id, "claim", json::object(), ctx.stop,
                                   static_cast<int>(limit.count()));
    };
    return h;
}

}  // namespace brind::pane
