#include "agent/step/run_work_record.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/run/agent_routines.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> k_visual_tools{"view_image", "watch_video", "take_screenshot",
                                                         "browser_screenshot"};
constexpr std::array<std::string_view, 6> k_file_changing_tools{"make_dir",  "write_file",  "edit_file",
                                                                "move_path", "copy_path", "delete_path"};
constexpr std::array<std::string_view, 25> k_screen_actions{
    "desktop_move",    "desktop_drag",    "desktop_draw",       "desktop_type",     "desktop_keys",
    "desktop_find",    "desktop_wait",    "desktop_click",      "desktop_focus",    "desktop_scroll",
    "desktop_launch",  "desktop_windows", "desktop_screens",    "desktop_screenshot", "browser_open",
    "browser_read",    "browser_type",    "browser_drag",       "browser_click",    "browser_press",
    "browser_hover",   "browser_scroll",  "browser_upload",     "browser_sequence", "browser_screenshot",
};
// The tools whose writes can leave a source file unchecked (make_dir writes no file).
constexpr std::array<std::string_view, 5> k_file_writing_tools{"write_file", "edit_file", "move_path", "copy_path",
                                                               "delete_path"};
// Only these arguments name paths; `content` of write_file is the file's text, never a path.
constexpr std::array<const char*, 3> k_path_arguments{"path", "from", "to"};
constexpr std::array<std::string_view, 24> k_source_extensions{
    "rs", "ts",   "tsx", "mts", "cts", "js",   "jsx",   "mjs", "cjs", "vue", "svelte", "py",
    "go", "java", "kt",  "kts", "cs",  "dart", "swift", "c",   "cc",  "cpp", "h",      "hpp",
};
constexpr std::string_view k_film_score_marker = "/10. Watch it once (watch_video)";

bool is_screen_action(std::string_view name, const json& arguments) {
    if (text::is_one_of(name, k_screen_actions)) return true;
    if (name == "take_screenshot") return tools::targets_desktop(arguments);
    if (name == "view_image") return tools::computer_use_active.load(std::memory_order_relaxed);
    return false;
}

bool names_source_file(std::string_view path) {
    path = text::trim(path);
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return text::is_one_of(std::string_view(text::ascii_lower(name.substr(dot + 1))), k_source_extensions);
}

bool writes_source_file(const json& arguments) {
    if (!arguments.is_object()) return false;
    for (const char* key : k_path_arguments) {
        const auto it = arguments.find(key);
        if (it != arguments.end() && it->is_string() && names_source_file(it->get_ref<const std::string&>()))
            return true;
    }
    return false;
}

bool has_step_key(const std::vector<PlanItem>& items, const std::string& key) {
    return std::any_of(items.begin(), items.end(), [&](const PlanItem& item) { return plan_step_key(item.text) == key; });
}

// A step that was in progress and no longer appears is "left out", unless the new plan has a
// new step in its place (the same step renamed).
void replace_plan(RunWorkRecord& record, std::vector<PlanItem> next) {
    std::erase_if(record.left_out_steps, [&](const std::string& text) { return has_step_key(next, plan_step_key(text)); });
    const std::vector<PlanItem>& old = record.plan_items;
    for (std::size_t t = 0; t < old.size(); ++t) {
        if (old[t].status != PlanStatus::in_progress) continue;
        const std::string key = plan_step_key(old[t].text);
        if (has_step_key(next, key)) continue;
        if (t < next.size() && !has_step_key(old, plan_step_key(next[t].text))) continue;
        const bool listed = std::any_of(record.left_out_steps.begin(), record.left_out_steps.end(),
                                        [&](const std::string& text) { return plan_step_key(text) == key; });
        if (!listed) record.left_out_steps.push_back(old[t].text);
    }
    record.plan_items = std::move(next);
    record.calls_since_plan_change = 0;
    record.checklist_nudges = 0;
    record.last_plan_change = runtime::clock().mono();
}

void note_film_command(RunWorkRecord& record, const json& arguments, bool ok) {
    std::string_view command;
    if (arguments.is_object())
        if (const auto it = arguments.find("command"); it != arguments.end() && it->is_string())
            command = it->get_ref<const std::string&>();
    if (command.find("finish-film") != std::string_view::npos) {
        if (command.find("--draft") == std::string_view::npos) record.film_rendered_unscored = false;
    } else if (command.find("score-video") != std::string_view::npos) {
        record.film_rendered_unscored = false;
    } else if (ok && command.find("render-video") != std::string_view::npos &&
               command.find("--stills") == std::string_view::npos && command.find("--verify") == std::string_view::npos) {
        record.film_rendered_unscored = true;
    }
}

bool opens_motion_kit(const json& arguments) {
    if (!arguments.is_object()) return false;
    const auto name = arguments.find("name");
    if (name == arguments.end() || !name->is_string() || name->get_ref<const std::string&>() != "motion-video")
        return false;
    return !arguments.contains("find") && !arguments.contains("save_block") && !arguments.contains("remove_block");
}

bool has_film_score_line(std::string_view text) {
    for (std::size_t pos = text.find(k_film_score_marker); pos != std::string_view::npos;
         pos = text.find(k_film_score_marker, pos + 1))
        if (pos > 0 && text[pos - 1] >= '0' && text[pos - 1] <= '9') return true;
    return false;
}

std::optional<json> json_object_of(std::string_view text) {
    Result<json> value = brind::json::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::string plan_step_key(std::string_view step_text) { return text::unicode_lower(join_words(step_text)); }

bool has_unfinished_steps(const std::vector<PlanItem>& items) { return !tools::unfinished_plan_steps(items).empty(); }

RunWorkRecord make_run_work_record(AgentMode mode) {
    RunWorkRecord record;
    record.motion_kit_opened = mode == AgentMode::motion;
    return record;
}

void note_tool_call_started(RunWorkRecord& record, std::string_view tool_name) {
    ++record.tool_calls;
    if (text::is_one_of(tool_name, k_visual_tools)) ++record.visual_checks;
    record.tool_names.emplace(tool_name);
}

void note_tool_call_finished(RunWorkRecord& record, std::string_view tool_name, const json& arguments, bool ok) {
    if (!ok) {
        record.call_failed = true;
    } else if (text::is_one_of(tool_name, k_file_changing_tools)) {
        record.changed_something = true;
    } else if (is_screen_action(tool_name, arguments)) {
        record.changed_something = true;
        record.used_screen = true;
    }

    if (tool_name == "check_project") record.source_changed_unchecked = false;
    if (ok && text::is_one_of(tool_name, k_file_writing_tools) && writes_source_file(arguments))
        record.source_changed_unchecked = true;

    if (ok && tool_name == "update_plan") {
        // The checklist as the plan tool understood it; a refused plan changes nothing.
        if (auto plan = tools::parse_plan_items(arguments)) replace_plan(record, std::move(*plan));
    } else if (has_unfinished_steps(record.plan_items)) {
        ++record.calls_since_plan_change;
    }

    if (ok && tool_name == "use_skill" && opens_motion_kit(arguments)) record.motion_kit_opened = true;
    if (tool_name == "run_command") note_film_command(record, arguments, ok);
}

void note_tool_result_text(RunWorkRecord& record, std::string_view tool_name, std::string_view result_text) {
    if (tool_name == "run_command" || tool_name == "command_output") {
        if (has_film_score_line(result_text)) record.film_scored = true;
    } else if (tool_name.starts_with("desktop_")) {
        const std::optional<json> result = json_object_of(result_text);
        if (!result) return;
        const auto warning = result->find("warning");
        if (warning != result->end() && warning->is_string() &&
            !text::trim(warning->get_ref<const std::string&>()).empty())
            record.desktop_warning_seen = true;
    }
}

bool result_says_not_passed(std::string_view result_text) {
    const std::optional<json> result = json_object_of(result_text);
    if (!result) return false;
    const auto passed = result->find("passed");
    return passed != result->end() && passed->is_boolean() && !passed->get<bool>();
}

}  // namespace brind::agent
