#include "tools/call/result_texts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/call/shrink_json.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

using brind::json::member;

// The member's string, or `fallback` when it is missing or not a string.
std::string text_of(const json& result, std::string_view key, std::string_view fallback = "?") {
    const json* m = member(result, key);
    return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

std::size_t count_of(const json& result, std::string_view key) {
    const json* m = member(result, key);
    return m && m->is_array() ? m->size() : 0;
}

// A non-negative whole number; anything else (negative, a fraction, not a number) is the
// fallback.
std::uint64_t number_of(const json& result, std::string_view key, std::uint64_t fallback = 0) {
    const json* m = member(result, key);
    if (!m) return fallback;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        return v < 0 ? fallback : static_cast<std::uint64_t>(v);
    }
    if (m->is_number_float()) {
        double d = m->get<double>();
        if (d >= 0 && d < 18446744073709551615.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    }
    return fallback;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// The error count of a project check: the lengths of the `errors` arrays of its checks.
std::size_t count_check_errors(const json& checked) {
    if (!checked.is_array()) return 0;
    std::size_t total = 0;
    for (const auto& check : checked) total += count_of(check, "errors");
    return total;
}

std::string check_project_line(const json& r) {
    const json* passed = member(r, "passed");
    if (!passed || !passed->is_boolean()) return "no checker for this project";
    if (passed->get<bool>()) return "the code compiles";
    const json* checked = member(r, "checked");
    const std::size_t errors = checked ? count_check_errors(*checked) : 0;
    return errors > 0 ? "found " + num(errors) + " errors" : "the check failed";
}

std::string update_plan_line(const json& r) {
    std::uint64_t done = 0, skipped = 0;
    if (const json* items = member(r, "items"); items && items->is_array()) {
        for (const auto& item : *items) {
            const json* status = member(item, "status");
            if (!status || !status->is_string()) continue;
            if (*status == "done") ++done;
            else if (*status == "skipped") ++skipped;
        }
    } else {
        done = number_of(r, "finished");
    }
    std::string line = "plan: " + num(done) + " of " + num(number_of(r, "total")) + " done";
    if (skipped > 0) line += " \u00B7 " + num(skipped) + " skipped";
    return line;
}

std::string knowledge_graph_line(const json& r) {
    const std::string x = text_of(r, "text", "");
    const json* found = member(r, "found");
    if (found && found->is_boolean() && !found->get<bool>()) return "knowledge graph: nothing on " + x;
    const json* action = member(r, "action");
    const std::string a = action && action->is_string() ? action->get<std::string>() : std::string();
    std::string phrase;
    if (a == "path") phrase = "traced " + x + " \u2192 " + text_of(r, "to", "");
    else if (a == "hubs") phrase = "mapped the project's hubs";
    else if (a == "affected") phrase = "found what depends on " + x;
    else if (a == "explain") phrase = "explained " + x;
    else phrase = "looked up " + x;
    return "knowledge graph: " + phrase;
}

std::string remember_line(const json& r) {
    if (member(r, "removed")) return "forgot a note";
    const json* saved = member(r, "saved");
    if (saved && saved->is_boolean() && !saved->get<bool>()) return "already remembered";
    return "saved to memory";
}

std::string command_output_line(const json& r) {
    // The background service reports `exitCode` once the command ended and may leave
    // `running` out; without either, the command is still going.
    const json* running = member(r, "running");
    const bool still = running ? (running->is_boolean() && running->get<bool>()) : !member(r, "exitCode");
    return still ? "still running" : "background command ended";
}

std::string named_line(const json& r, std::string_view with_name, std::string_view without) {
    const json* name = member(r, "name");
    if (name && name->is_string())
        return std::string(with_name) + " " + name->get<std::string>() + " skill";
    return std::string(without);
}

// A member's text when it is a string with something in it.
std::optional<std::string> filled_text(const json& result, std::string_view key) {
    const json* m = member(result, key);
    if (!m || !m->is_string() || text::trim(m->get_ref<const std::string&>()).empty()) return std::nullopt;
    return std::string(text::trim(m->get_ref<const std::string&>()));
}

std::string screenshot_line(const json& r) {
    return "captured " + num(number_of(r, "width")) + "x" + num(number_of(r, "height")) + " screenshot";
}

// What a desktop or browser action did, from its result: its own `did` line, else the words
// of the browser's answer (what was clicked, typed, pressed, opened), with the control and
// the page address the result names. Nothing when the result says none of these.
std::optional<std::string> action_line(const json& r) {
    std::optional<std::string> line = filled_text(r, "did");
    if (!line) {
        static constexpr std::pair<std::string_view, std::string_view> k_verbs[] = {
            {"clicked", "clicked "}, {"hovered", "hovered over "}, {"scrolledTo", "scrolled to "},
            {"pressed", "pressed "}, {"opened", "opened "}, {"navigated", "opened "}};
        for (const auto& [key, verb] : k_verbs)
            if (auto what = filled_text(r, key)) {
                line = std::string(verb) + *what;
                break;
            }
    }
    if (!line) {
        if (auto typed = filled_text(r, "typed")) {
            line = "typed \"" + *typed + "\"";
            if (auto into = filled_text(r, "into")) *line += " into " + *into;
        }
    }
    if (!line && member(r, "width") && member(r, "height") && member(r, "path")) line = screenshot_line(r);
    const auto element = filled_text(r, "element");
    const auto url = filled_text(r, "url");
    if (!line) {
        if (element) line = *element;
        else if (url) line = "at " + *url;
        else return std::nullopt;
    } else if (element && line->find(*element) == std::string::npos) {
        *line += " (" + *element + ")";
    }
    if (url && line->find(*url) == std::string::npos) *line += " \u00B7 " + *url;
    return line;
}

using LineRule = std::string (*)(const json&);

const std::map<std::string, LineRule, std::less<>>& line_rules() {
    static const std::map<std::string, LineRule, std::less<>> rules = {
        {"read_file", [](const json& r) { return "read " + text_of(r, "path"); }},
        {"write_file",
         [](const json& r) { return "wrote " + text_of(r, "path") + " (" + num(number_of(r, "written")) + " bytes)"; }},
        {"edit_file",
         [](const json& r) {
             return "edited " + text_of(r, "path") + " (" + num(number_of(r, "replacements")) + " replacement(s))";
         }},
        {"list_dir", [](const json& r) { return "listed " + num(count_of(r, "entries")) + " entries"; }},
        {"glob", [](const json& r) { return "found " + num(count_of(r, "matches")) + " matches"; }},
        {"grep", [](const json& r) { return num(count_of(r, "matches")) + " matches"; }},
        {"make_dir", [](const json& r) { return "created " + text_of(r, "path"); }},
        {"delete_path", [](const json& r) { return "deleted " + text_of(r, "path"); }},
        {"move_path", [](const json& r) { return "moved " + text_of(r, "from") + " -> " + text_of(r, "to"); }},
        {"copy_path", [](const json& r) { return "copied " + text_of(r, "from") + " -> " + text_of(r, "to"); }},
        {"run_command",
         [](const json& r) {
             const json* id = member(r, "id");
             return id && id->is_string() ? "started in the background (" + id->get<std::string>() + ")"
                                          : std::string("command finished");
         }},
        {"command_output", command_output_line},
        {"command_stop", [](const json&) { return std::string("stopped the background command"); }},
        {"check_project", check_project_line},
        {"git_init", [](const json&) { return std::string("initialized git"); }},
        {"git_add_all", [](const json&) { return std::string("staged all changes"); }},
        {"git_commit", [](const json&) { return std::string("committed"); }},
        {"git_status", [](const json&) { return std::string("git status"); }},
        {"web_search", [](const json& r) { return "found " + num(count_of(r, "results")) + " web results"; }},
        {"remember", remember_line},
        {"use_skill", [](const json& r) { return named_line(r, "opened the", "opened a skill"); }},
        {"save_skill", [](const json& r) { return named_line(r, "saved the", "saved a skill"); }},
        {"update_plan", update_plan_line},
        {"view_image", [](const json& r) { return "looked at " + num(number_of(r, "images", 1)) + " image(s)"; }},
        {"watch_video", [](const json& r) { return "watched the video (" + num(number_of(r, "frames")) + " frames)"; }},
        {"take_screenshot", screenshot_line},
        {"knowledge_graph", knowledge_graph_line},
        {"pi_run", [](const json&) { return std::string("spawned sub agents"); }},
        {"pi_list", [](const json&) { return std::string("packages checked"); }},
        {"pi_install", [](const json& r) { return "installed " + text_of(r, "source"); }},
    };
    return rules;
}

bool all_valid_utf8(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return text::is_valid_utf8(value.get_ref<const std::string&>());
        case json::value_t::array:
            return std::ranges::all_of(value, [](const json& element) { return all_valid_utf8(element); });
        case json::value_t::object:
            for (const auto& [key, member] : value.items())
                if (!text::is_valid_utf8(key) || !all_valid_utf8(member)) return false;
            return true;
        default: return true;
    }
}

// A copy whose strings and keys are valid UTF-8.
json repaired(const json& value) {
    switch (value.type()) {
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            return text::is_valid_utf8(s) ? value : json(text::lossy_utf8(s));
        }
        case json::value_t::array: {
            json out = json::array();
            for (const auto& element : value) out.push_back(repaired(element));
            return out;
        }
        case json::value_t::object: {
            json out = json::object();
            for (const auto& [key, member] : value.items())
                out[text::is_valid_utf8(key) ? key : text::lossy_utf8(key)] = repaired(member);
            return out;
        }
        default:
            return value;
    }
}

// `value` itself when its text is valid UTF-8, else its repaired copy, kept in `fixed`.
const json& valid_form(const json& value, std::optional<json>& fixed) {
    if (all_valid_utf8(value)) return value;
    fixed = repaired(value);
    return *fixed;
}

std::string pretty(const json& value) {
    std::string out = brind::json::to_pretty(value);
    return out.empty() ? std::string("{}") : out;
}

}  // namespace

std::string summarize_tool_result(std::string_view name, const json& result, const ConnectorToolNamer& connector_names) {
    if (name.starts_with("mcp__") && connector_names) {
        auto [connector, tool] = connector_names(name);
        return connector + ": " + tool;
    }
    const auto& rules = line_rules();
    if (auto it = rules.find(name); it != rules.end()) return it->second(result);
    if (name.starts_with("desktop_") || name.starts_with("browser_"))
        if (auto line = action_line(result)) return std::move(*line);
    return std::string(name);
}

std::string failure_label(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"pi_run", "delegation"},
        {"pi_list", "package check"},
        {"pi_install", "package install"},
        {"web_search", "search"},
        {"generate_image", "image generation"},
        {"generate_video", "video generation"},
    };
    if (auto it = labels.find(name); it != labels.end()) return it->second;
    return std::string(name);
}

std::string result_content(const json& result) {
    std::optional<json> fixed;
    std::string out = brind::json::to_compact(valid_form(result, fixed));
    return out.empty() ? std::string("{}") : out;
}

std::string render_result_detail(const json& result) {
    std::optional<json> fixed;
    const json& value = valid_form(result, fixed);
    const std::string whole = pretty(value);
    if (text::char_count(whole) <= k_detail_max_chars) return whole;
    // A limit no string reaches leaves the text as long as it was.
    const std::size_t longest = longest_shrinkable_string(value);
    for (std::size_t limit : k_detail_shrink_limits) {
        if (limit >= longest) continue;
        std::string shrunk = pretty(shrink_json(value, limit));
        if (text::char_count(shrunk) <= k_detail_max_chars) return shrunk;
    }
    std::string cut(text::take_chars(whole, k_detail_max_chars));
    cut += k_detail_cut_marker;
    return cut;
}

ToolOutcome success_outcome(std::string_view name, const json& result, const ConnectorToolNamer& connector_names) {
    return ToolOutcome{summarize_tool_result(name, result, connector_names), result_content(result),
                       render_result_detail(result), true};
}

ToolOutcome failure_outcome(std::string_view name, const Error& error) {
    return ToolOutcome{failure_label(name) + " failed: " + error.message(), "ERROR: " + error.message(), std::nullopt,
                       false};
}

ToolOutcome tool_outcome(std::string_view name, const Result<json>& result, const ConnectorToolNamer& connector_names) {
    return result ? success_outcome(name, *result, connector_names) : failure_outcome(name, result.error());
}

}  // namespace brind::tools
