#include "approval/approval_request.hpp"

#include "approval/path_tests.hpp"
#include "approval/safe_command.hpp"
#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace brind::approval {
namespace {

using nlohmann::json;

constexpr std::size_t k_preview_chars = 180;
constexpr std::string_view k_ellipsis = "\u2026";

constexpr std::string_view k_screen_title = "Use your screen, mouse and keyboard";
constexpr std::string_view k_skill_title = "Save a skill future chats will follow";
constexpr std::string_view k_memory_title = "Save a note every chat will read";
constexpr std::string_view k_web_after_read_title = "Use the web after reading files outside the project";
constexpr std::string_view k_project_code_title = "Run the project's code after changing it";

// The label for a fixed desktop tool, or with a placeholder filled from one argument.
struct DesktopLabel {
    std::string_view tool;
    std::string_view argument;  // empty: the label is fixed
    std::string_view before;    // the label, or its part before the value
    std::string_view after;     // the part after the value
    std::string_view fallback;  // when the argument is empty
};

constexpr std::array k_desktop_labels{
    DesktopLabel{"desktop_find", {}, "Read what is open on your screen", {}, {}},
    DesktopLabel{"desktop_windows", {}, "Read what is open on your screen", {}, {}},
    DesktopLabel{"desktop_screens", {}, "Read what is open on your screen", {}, {}},
    DesktopLabel{"desktop_wait", {}, "Watch your screen", {}, {}},
    DesktopLabel{"desktop_type", {}, "Type on your keyboard", {}, {}},
    DesktopLabel{"desktop_keys", "keys", "Press ", "", "Press keys on your keyboard"},
    DesktopLabel{"desktop_focus", "window", "Bring ", " to the front", "Bring a window to the front"},
    DesktopLabel{"desktop_click", "element", "Click \u201C", "\u201D", "Move your mouse and click"},
    DesktopLabel{"desktop_launch", "target", "Open ", "", "Open a program"},
    DesktopLabel{"desktop_sequence", {}, "Run a sequence of desktop steps", {}, {}},
    DesktopLabel{"desktop_screenshot", {}, "Take a picture of your screen", {}, {}},
    DesktopLabel{"take_screenshot", {}, "Take a picture of your screen", {}, {}},
};
constexpr std::string_view k_other_desktop_label = "Move your mouse and click";

std::string desktop_label(std::string_view tool, const json& args) {
    for (const DesktopLabel& l : k_desktop_labels) {
        if (l.tool != tool) continue;
        if (l.argument.empty()) return std::string(l.before);
        std::string_view value = json_str_arg(args, l.argument);
        if (value.empty()) return std::string(l.fallback);
        return std::string(l.before).append(value).append(l.after);
    }
    return std::string(k_other_desktop_label);
}

using text::is_one_of;

// The first non-empty of the named string arguments; empty when all are.
std::string first_filled(const json& args, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        std::string_view value = json_str_arg(args, key);
        if (!value.empty()) return std::string(value);
    }
    return {};
}

std::string joined_string_items(const json& args, std::string_view key) {
    std::string out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return out;
    for (const json& item : *it) {
        if (!item.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += item.get_ref<const std::string&>();
    }
    return out;
}

// What the web-after-read request names for a tool; none when the tool is not one that sends
// anything out.
std::optional<std::string> web_target(std::string_view tool, const json& args) {
    if (tool == "web_search") return first_filled(args, {"query"});
    if (tool == "browser_open") return first_filled(args, {"url"});
    if (is_one_of(tool, {"browser_type", "browser_drag", "browser_click", "browser_press", "browser_sequence"}))
        return first_filled(args, {"text", "selector", "key"});
    if (is_one_of(tool, {"desktop_type", "desktop_keys", "desktop_drag", "desktop_click", "desktop_sequence"}))
        return first_filled(args, {"text", "keys", "app", "title"});
    if (tool == "desktop_launch") return first_filled(args, {"target"});
    if (tool == "browser_upload") return joined_string_items(args, "paths");
    return std::nullopt;
}

std::string program_name(std::string_view word) {
    std::string program = text::ascii_lower(word);
    for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
        if (program.ends_with(suffix)) {
            program.resize(program.size() - suffix.size());
            break;
        }
    }
    auto slash = program.find_last_of("/\\");
    if (slash != std::string::npos) program.erase(0, slash + 1);
    return program;
}

bool runs_project_code(std::span<const std::string> words) {
    if (words.empty()) return false;
    const std::string program = program_name(words[0]);
    const std::string first = words.size() > 1 ? text::ascii_lower(words[1]) : std::string();
    if (is_one_of(program, {"npx", "bunx", "jest", "pytest", "vitest", "eslint", "gradle", "gradlew", "prettier"}))
        return true;
    if (is_one_of(program, {"npm", "bun", "pnpm", "yarn"}))
        return !is_one_of(first, {"ls", "-v", "why", "list", "version", "outdated", "--version"});
    if (program == "cargo") return is_one_of(first, {"doc", "test", "build", "check", "bench", "clippy"});
    if (program == "go") return is_one_of(first, {"vet", "test", "build"});
    if (program == "dotnet") return is_one_of(first, {"test", "build"});
    if (is_one_of(program, {"flutter", "dart"})) return is_one_of(first, {"run", "test", "build", "analyze"});
    if (is_one_of(program, {"py", "python", "python3"}))
        return first == "-m" && !(words.size() > 2 && text::equals_ci(words[2], "compileall"));
    return false;
}

// The simple commands of a line: ";", "|", "||" and "&&" separate them, and a redirection
// operator goes with its target.
std::vector<std::vector<std::string>> simple_commands(std::string_view line) {
    std::vector<std::vector<std::string>> out(1);
    const std::vector<std::string> words = split_shell_words(line);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (is_one_of(w, {";", "|", "||", "&&"})) {
            if (!out.back().empty()) out.emplace_back();
        } else if (is_one_of(w, {"<", ">", ">>"})) {
            ++i;
        } else {
            out.back().push_back(w);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += sep;
        out += line;
    }
    return out;
}

}  // namespace

ApprovalRequest make_approval_request(std::string_view kind, std::string_view title, std::string_view target) {
    return {std::string(title), one_line_preview(target), std::string(kind), std::string(target)};
}

std::string one_line_preview(std::string_view text) {
    std::string line = text::collapse_white_space(text);
    if (text::char_count(line) <= k_preview_chars) return line;
    std::string cut(text::take_chars(line, k_preview_chars));
    cut += k_ellipsis;
    return cut;
}

std::optional<ApprovalRequest> desktop_action_request(std::string_view tool, const nlohmann::json& args) {
    if (tool == "take_screenshot") {
        if (!tools::targets_desktop(args)) return std::nullopt;
    } else if (!tool.starts_with("desktop_")) {
        return std::nullopt;
    }
    return make_approval_request("screen", k_screen_title, desktop_label(tool, args));
}

std::optional<ApprovalRequest> memory_request(std::string_view tool, const nlohmann::json& args, bool has_project) {
    if (tool == "save_skill") return make_approval_request("skill", k_skill_title, json_str_arg(args, "name"));
    if (tool != "remember") return std::nullopt;
    if (is_one_of(json_str_arg(args, "action"), {"forget", "remove", "delete"})) return std::nullopt;
    const std::string scope = text::ascii_lower(json_str_arg(args, "scope"));
    if (has_project && (scope.empty() || scope == "project")) return std::nullopt;
    return make_approval_request("memory", k_memory_title, first_filled(args, {"note", "fact"}));
}

std::optional<ApprovalRequest> web_after_read_request(std::string_view tool, const nlohmann::json& args) {
    auto target = web_target(tool, args);
    if (!target) return std::nullopt;
    return make_approval_request("web-after-read", k_web_after_read_title, *target);
}

std::optional<ApprovalRequest> project_code_request(std::string_view tool, const nlohmann::json& args,
                                                    const std::filesystem::path& project_folder,
                                                    const ProjectCheckLister& checks) {
    std::string line;
    if (tool == "run_command") {
        line = json_str_arg(args, "command");
    } else if (tool == "check_project") {
        CheckCommands found = check_project_commands(args, project_folder, checks);
        // Checks nobody could list may run anything the project holds: ask.
        if (found.unknown) return make_approval_request("project-code", k_project_code_title, "");
        line = joined(found.commands, "; ");
    } else {
        return std::nullopt;
    }
    for (const auto& words : simple_commands(line)) {
        if (runs_project_code(words)) return make_approval_request("project-code", k_project_code_title, line);
    }
    return std::nullopt;
}

}  // namespace brind::approval
