#include "pane/actions/browser_action.hpp"

#include "docs/attachments.hpp"
#include "pane/scripts/action_scripts.hpp"
#include "pane/view/capture.hpp"
#include "pane/actions/page_actions.hpp"
#include "pane/scripts/page_scripts.hpp"
#include "pane/actions/page_target.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/view/pane_watch.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cmath>

namespace brind::pane {
namespace {

using nlohmann::json;

// The actions that change the page or hand it something: refused on the off-limits pages.
bool works_the_page(std::string_view action) {
    return action == "type" || action == "drag" || action == "click" || action == "press" || action == "upload";
}

std::string no_file_text(const std::filesystem::path& path) { return std::string(k_no_file_prefix) + path.string(); }

json page_errors_of(const PaneEnv& env) {
    auto outcome = evaluate_with_timeout(*env.app, k_pane_label, std::string(detail::k_page_errors_read_script),
                                         shell::ScriptWorld::page, false, k_pane_call_seconds);
    if (!outcome || outcome->kind != shell::ScriptOutcome::Kind::value || !outcome->value.is_array()) return nullptr;
    return outcome->value;
}

Result<json> read_page(const PaneEnv& env, const json& args) {
    json reading = TRY(pane_evaluate(env, script_call(detail::read_script(), json(read_element_limit(args)))));
    if (!reading.is_object()) return reading;
    // The error list lives in the page's own world, where the page's console.error is.
    json errors = page_errors_of(env);
    if (errors.is_null()) {
        reading["pageErrors"] = json::array();
        reading["pageErrorsNote"] = "Page errors are not recorded on this page.";
    } else {
        reading["pageErrorsNote"] = errors.empty()
                                        ? "No page errors since this page loaded."
                                        : "Errors this page raised since it loaded - fix them, then reload with "
                                          "browser_open and read again.";
        reading["pageErrors"] = std::move(errors);
    }
    reading["hint"] = k_read_hint;
    return reading;
}

json arg_or_null(const json& args, const char* key) {
    const json* m = brind::json::member(args, key);
    return m ? *m : json(nullptr);
}

std::int64_t rounded(double v) { return whole_number(std::round(v)); }

// The arguments an action refuses before the gate, so a bad call sends nothing to the page.
Result<void> check_arguments(std::string_view action, const json& args) {
    if (action == "click") TRY(click_button(args));
    if (action == "type") TRY(text_to_type(args));
    if (action == "press") TRY(key_to_press(args));
    if (action == "upload") TRY(check_upload_files(TRY(upload_paths(args))));
    return {};
}

Result<json> drag(const PaneEnv& env, const json& args) {
    json start_args{{"selector", arg_or_null(args, "selector")}, {"name", arg_or_null(args, "name")},
                    {"text", arg_or_null(args, "text")},         {"x", arg_or_null(args, "x")},
                    {"y", arg_or_null(args, "y")}};
    json start_answer = TRY(find_page_element(env, start_args, true));
    PageTarget start = TRY(parse_page_target(start_answer));
    double end_x = 0, end_y = 0;
    if (const json* to = brind::json::member(args, "toSelector")) {
        json end_answer = TRY(find_page_element(env, json{{"selector", *to}}, false));
        PageTarget end = TRY(parse_page_target(end_answer));
        end_x = end.x;
        end_y = end.y;
    } else {
        auto tx = tools::json_arg_has_number(args, "toX");
        auto ty = tools::json_arg_has_number(args, "toY");
        if (!tx || !ty) return fail(std::string(k_drag_needs_end_text));
        end_x = *tx;
        end_y = *ty;
    }
    (void)show_pane_cursor(env, std::pair{start.x, start.y}, false);
    TRY(send_mouse_event(env, "mouseMoved", "none", 0, start.x, start.y, 0));
    TRY(send_mouse_event(env, "mousePressed", "left", 1, start.x, start.y, 1));
    for (int i = 1; i <= k_drag_steps; ++i) {
        const double f = static_cast<double>(i) / k_drag_steps;
        TRY(send_mouse_event(env, "mouseMoved", "none", 1, start.x + (end_x - start.x) * f,
                             start.y + (end_y - start.y) * f, 0));
        runtime::clock().sleep_for(k_drag_step_pause, env.stop.get());
    }
    TRY(send_mouse_event(env, "mouseReleased", "left", 0, end_x, end_y, 1));
    return json{{"dragged", describe_target(start)},
                {"to", {{"x", rounded(end_x)}, {"y", rounded(end_y)}}}};
}

Result<json> upload(const PaneEnv& env, const json& args) {
    const auto paths = TRY(upload_paths(args));
    TRY(check_upload_files(paths));
    const json* wanted_member = brind::json::member(args, "selector");
    const std::string wanted = wanted_member && wanted_member->is_string()
                                   ? std::string(text::trim(wanted_member->get_ref<const std::string&>()))
                                   : std::string();
    json picked = TRY(pane_evaluate(env, script_call(detail::pick_file_input_script(), json(wanted))));
    const json why = picked.is_object() && picked.contains("why") ? picked["why"] : json(nullptr);
    if (!picked.is_object() || picked.value("ok", json()) != json(true))
        return fail(why.is_string() ? why.get<std::string>() : std::string("this page has no file input to fill"));
    const auto files = TRY(read_upload_files(paths));
    if (!pane_exists(env)) return fail(std::string(k_pane_not_open_text));
    json entries = json::array();
    json names = json::array();
    for (const auto& f : files) {
        entries.push_back({{"name", f.name}, {"type", f.type}, {"data", base64::encode(f.bytes)}});
        names.push_back(f.name);
    }
    // Straight to the view, outside the facade's restart rule: a pane restarted meanwhile has
    // no input to fill.
    auto outcome = TRY(evaluate_with_timeout(*env.app, k_pane_label, script_call(detail::k_fill_file_input_script, entries),
                                             shell::ScriptWorld::isolated, false, k_pane_call_seconds));
    if (outcome.kind != shell::ScriptOutcome::Kind::value) return fail(outcome.error);
    const json& filled = outcome.value;
    if (!filled.is_object() || filled.value("ok", json()) != json(true)) {
        const json fill_why = filled.is_object() && filled.contains("why") ? filled["why"] : json(nullptr);
        return fail(fill_why.is_string() ? fill_why.get<std::string>()
                                         : std::string("the page's file input went away before the files could be set"));
    }
    const json count = picked.contains("count") ? picked["count"] : json(nullptr);
    return json{{"attached", std::move(names)},
                {"into", why.is_string() ? why.get<std::string>() : std::string("the page's file input")},
                {"fileInputs", count.is_number_unsigned() ? count : json(1)}};
}

}  // namespace

std::string off_limits_text(std::string_view domain) {
    return "Ordering, paying and account pages on " + std::string(domain) +
           " are off limits to the AI. Tell the user to do this themselves, or to use /boost in the chat.";
}

int read_element_limit(const json& args) {
    auto n = tools::json_arg_has_number(args, "max");
    if (!n) return k_read_default_elements;
    return static_cast<int>(std::clamp(*n, double(k_read_min_elements), double(k_read_max_elements)));
}

Result<std::vector<std::filesystem::path>> upload_paths(const json& args) {
    std::vector<std::filesystem::path> paths;
    const json* files = brind::json::member(args, "files");
    if (files && files->is_array())
        for (const auto& f : *files)
            if (f.is_string()) paths.emplace_back(f.get<std::string>());
    if (paths.empty()) return fail(std::string(k_upload_needs_path_text));
    return paths;
}

Result<void> check_upload_files(const std::vector<std::filesystem::path>& paths, std::uint64_t limit) {
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(no_file_text(path));
        total += static_cast<std::uint64_t>(info.st_size);
        if (total > limit) return fail(std::string(k_upload_too_large_text));
    }
    return {};
}

Result<std::vector<UploadFile>> read_upload_files(const std::vector<std::filesystem::path>& paths,
                                                  std::uint64_t limit) {
    std::vector<UploadFile> out;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        auto opened = files::open_regular_file(path);
        if (!opened) {
            // Gone or swapped for something else since the check.
            if (opened.error().not_regular || opened.error().error == ENOENT) return fail(no_file_text(path));
            return fail(tools::file_read_error(path, std::error_code(opened.error().error, std::generic_category())));
        }
        UploadFile file;
        const std::uint64_t room = limit - total;
        // One byte past the room tells a file that grew past it.
        if (auto read = files::read_to_end(opened->fd.get(), file.bytes, room + 1); !read)
            return fail(tools::file_read_error(path, std::error_code(read.error(), std::generic_category())));
        if (file.bytes.size() > room) return fail(std::string(k_upload_too_large_text));
        total += file.bytes.size();
        std::string name = path.filename().string();
        file.name = name.empty() ? path.string() : name;
        file.type = docs::mime_for_extension(path);
        out.push_back(std::move(file));
    }
    return out;
}

Result<json> pane_browser_action(const PaneEnv& env, std::string_view session, std::string_view action,
                                 const json& args) {
    if (env.stopped()) return fail(std::string(k_cancelled_text));
    if (!pane_state().marks.shown.load() || !pane_exists(env)) return fail(std::string(k_no_remote_page_text));
    if (action == "current") return pane_evaluate(env, detail::k_current_page_script);
    if (works_the_page(action))
        if (auto address = pane_current_url(env); address && is_off_limits_page(*address, env.off_limits_domain))
            return fail(off_limits_text(env.off_limits_domain));
    if (action == "read") return read_page(env, args);
    TRY(check_arguments(action, args));
    TRY(begin_pane_driving(env, session));
    if (action == "click") return pane_click(env, args, false);
    if (action == "type") return pane_type(env, args, false);
    if (action == "press") return pane_press(env, args, false);
    if (action == "scroll") return pane_scroll(env, args, false);
    if (action == "hover") return pane_hover(env, args);
    if (action == "drag") return drag(env, args);
    if (action == "upload") return upload(env, args);
    return fail("the browser pane cannot \"" + std::string(action) + "\"");
}

}  // namespace brind::pane
