#include <initializer_list>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/command_scope.hpp"
#include "approval/gate_steps.hpp"
#include "approval/git_repository.hpp"
#include "approval/path_tests.hpp"
#include "approval/risk_classifier.hpp"
#include "approval/safe_command.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::approval::detail {

namespace {

using Request = std::optional<ApprovalRequest>;

std::string_view first_filled(const nlohmann::json& args, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (auto value = json_str_arg(args, key); !value.empty()) return value;
    return {};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::vector<std::string> string_items(const nlohmann::json& args, std::string_view key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// A command request: one whose answer holds for this run only when the command reaches past
// what a remembered answer may cover, else one that a remembered answer covers for the
// programs the command runs.
ApprovalRequest command_consent(const GateCall& call, std::string_view command, std::string_view title,
                                std::string_view target) {
    if (command_needs_fresh_consent(command, call.root)) return make_approval_request(k_command_once_kind, title, target);
    ApprovalRequest request = make_approval_request("command", title, target);
    request.programs = command_programs(command);
    return request;
}


// Rule 1. Nothing to ask when the checks are known, inside and (at "auto") all safe.
Request check_project_request(const GateCall& call) {
    const CheckCommands checks = check_project_commands(call.args, call.root, call.services.project_checks);
    const std::string folder = state::path_display_text(checks.folder.empty() ? call.root : checks.folder);
    if (checks.unknown) {
        // Without the lister set-up hands in, the checks are unknown.
        if (checks.outside)
            return make_approval_request(k_command_once_kind, "Run the checks of a folder outside the project", folder);
        return make_approval_request("command", "Run the project's checks", folder);
    }
    if (checks.commands.empty()) return std::nullopt;
    const std::string commands = joined(checks.commands, "; ");
    if (checks.outside)
        return make_approval_request(k_command_once_kind, "Run the checks of a folder outside the project",
                                     folder + " (" + commands + ")");
    if (call.level == "auto") {
        bool all_safe = true;
        for (const auto& command : checks.commands) all_safe = all_safe && may_autorun(call, command);
        if (all_safe) return std::nullopt;
    }
    return command_consent(call, commands, "Run the project's checks", commands);
}

// Keys and secrets are asked about at every level, "full" too, as the Chat side refuses them.
Request secret_media_request(const GateCall& call) {
    if (call.tool != "view_image" && call.tool != "watch_video") return std::nullopt;
    if (auto secret = secret_media_path(call.args, call.root))
        return make_approval_request("outside-read", "Look at files outside the project", *secret);
    return std::nullopt;
}

// Rules 2 to 6: paths outside the project, git's own folder, pictures and uploads.
Request path_rules(const GateCall& call) {
    const bool ask = call.level == "ask";
    // The file tools refuse a path outside the project unless their context lets them resolve
    // it: asking first would put a question whose "yes" ends in that refusal.
    if (auto outside = outside_path_of_tool(call.tool, call.args, call.root); outside && call.input.tool_paths_unrestricted) {
        if (outside->kind == PathKind::write)
            return make_approval_request("outside", "Change something outside the project", outside->path);
        if (ask || names_keys_and_secrets(call.root, outside->path))
            return make_approval_request("outside-read", "Look at files outside the project", outside->path);
    }
    static constexpr std::array<std::string_view, 7> k_git_checked = {
        "make_dir", "edit_file", "move_path", "copy_path", "use_skill", "write_file", "delete_path"};
    if (text::is_one_of(call.tool, k_git_checked))
        for (std::string_view key : {"path", "from", "to", "save"})
            if (auto value = json_str_arg(call.args, key); !value.empty() && touches_git_folder(value))
                return make_approval_request("git-folder", "Change git's own files", value);
    if (call.tool == "view_image" || call.tool == "watch_video") {
        if (auto secret = secret_media_request(call)) return secret;
        if (ask)
            if (auto media = outside_media_path(call.args, call.root, call.services.data_dir))
                return make_approval_request("outside-read", "Look at files outside the project", *media);
    }
    if (call.tool == "generate_image" || call.tool == "generate_video")
        if (auto picture = outside_source_picture(call.args, call.root, call.services.data_dir))
            return make_approval_request("outside-upload",
                                         "Send a picture from outside the project to the image service", *picture);
    if (call.tool == "browser_upload") {
        const std::vector<std::string> paths = string_items(call.args, "paths");
        bool outside = false;
        for (const auto& path : paths) outside = outside || path_escapes_root(call.root, path);
        if (outside) return make_approval_request("outside-upload", "Upload a file from outside the project", joined(paths, ", "));
        if (ask) return make_approval_request("browser", "Upload a file", joined(paths, ", "));
    }
    return std::nullopt;
}

// Rule 7.
Request connector_request(const GateCall& call) {
    const bool read_only = connector_tool_is_read_only(call.tool, call.services.connector_read_only);
    if (call.level == "auto" && read_only) return std::nullopt;
    ConnectorToolName name;
    if (call.services.connector_name) {
        if (auto found = call.services.connector_name(call.tool)) name = std::move(*found);
    }
    if (name.connector.empty() || name.tool.empty()) {
        // "mcp__{connector}__{tool}"
        const std::string_view rest = call.tool.substr(5);
        const auto split = rest.find("__");
        if (name.connector.empty()) name.connector = std::string(rest.substr(0, split));
        if (name.tool.empty()) name.tool = split == std::string_view::npos ? std::string(rest) : std::string(rest.substr(split + 2));
    }
    if (read_only) return make_approval_request("connector-read", "Read from " + name.connector, name.tool);
    return make_approval_request("connector", "Let " + name.connector + " make a change", name.tool);
}

// The git tools are remembered as the subcommand they run, as a command line is.
ApprovalRequest git_request(std::string_view line) {
    ApprovalRequest request = make_approval_request("command", "Run a command", line);
    request.programs = command_programs(line);
    return request;
}

// Staging and committing in a repository whose top is above the project take in files that
// are not the project's.
Request git_repository_request(const GateCall& call) {
    if (call.tool != "git_add_all" && call.tool != "git_commit") return std::nullopt;
    if (auto above = repository_above(call.root, call.input.stop))
        return make_approval_request("outside", "Change something outside the project", state::path_display_text(*above));
    return std::nullopt;
}

Request browser_or_chrome(const GateCall& call, std::string_view target) {
    if (tools::targets_chrome(call.args)) return make_approval_request("chrome", "Use your Chrome", target);
    return make_approval_request("browser", "Use the browser", target);
}

// Rule 8, the rows that ask at both levels and those that ask at "ask" only.
Request per_tool_request(const GateCall& call) {
    const std::string_view tool = call.tool;
    const nlohmann::json& a = call.args;
    if (tool == "pi_run") return make_approval_request("delegate", "Hand work to another coding agent", json_str_arg(a, "prompt"));
    if (tool == "use_skill") {
        if (auto block = json_str_arg(a, "save_block"); !block.empty())
            return make_approval_request("motion-block", "Keep a motion block in your library", block);
        if (auto block = json_str_arg(a, "remove_block"); !block.empty())
            return make_approval_request("motion-block", "Remove a motion block from your library", block);
    }
    if (tool == "pi_install") return make_approval_request("install", "Install an agent tool", json_str_arg(a, "source"));
    if (call.level != "ask") return std::nullopt;
    if (tool == "git_init") return git_request("git init");
    if (tool == "git_commit") return git_request("git commit");
    if (tool == "git_add_all") return git_request("git add -A");
    if (tool == "move_path")
        return make_approval_request("delete", "Move or rename a file or folder",
                                     std::string(json_str_arg(a, "from")) + " → " + std::string(json_str_arg(a, "to")));
    if (tool == "web_search") return make_approval_request("web", "Search the web", json_str_arg(a, "query"));
    if (tool == "browser_open") return browser_or_chrome(call, json_str_arg(a, "url"));
    static constexpr std::array<std::string_view, 5> k_browser = {"browser_type", "browser_drag", "browser_click",
                                                                  "browser_press", "browser_sequence"};
    if (text::is_one_of(tool, k_browser)) return browser_or_chrome(call, first_filled(a, {"text", "ref", "selector", "key", "path"}));
    static constexpr std::array<std::string_view, 9> k_desktop = {
        "desktop_move",  "desktop_drag",  "desktop_draw",   "desktop_type",    "desktop_keys",
        "desktop_click", "desktop_focus", "desktop_scroll", "desktop_sequence"};
    if (text::is_one_of(tool, k_desktop))
        return make_approval_request("desktop", "Use your mouse and keyboard", first_filled(a, {"text", "keys", "app", "title"}));
    if (tool == "desktop_launch") return make_approval_request("launch", "Open a program or file", json_str_arg(a, "target"));
    return std::nullopt;
}

Request delete_request(const GateCall& call) {
    const std::string_view path = json_str_arg(call.args, "path");
    if (is_project_root(call.root, path)) return make_approval_request("risky", "Delete the whole project folder", path);
    if (call.level == "ask") return make_approval_request("delete", "Delete a file or folder", path);
    return std::nullopt;
}

// A line that stages, commits or stashes with git, as the git tools do.
bool stages_or_commits(std::string_view command) {
    for (const std::string& program : command_programs(command)) {
        const auto space = program.rfind(' ');
        if (space == std::string::npos || !(program.starts_with("git ") || program.find("/git ") != std::string::npos))
            continue;
        const std::string_view sub = std::string_view(program).substr(space + 1);
        if (sub == "add" || sub == "commit" || sub == "stash") return true;
    }
    return false;
}

Request command_request(const GateCall& call) {
    const std::string_view command = json_str_arg(call.args, "command");
    if (auto label = classify_command_risk(command)) return make_approval_request("risky", *label, command);
    if (stages_or_commits(command))
        if (auto above = repository_above(call.root, call.input.stop))
            return make_approval_request("outside", "Change something outside the project", state::path_display_text(*above));
    if (call.level == "auto" && may_autorun(call, command)) return std::nullopt;
    return command_consent(call, command, "Run a command", command);
}

// Rules 9 and 10.
Request memory_and_marks(const GateCall& call) {
    if (auto memory = memory_request(call.tool, call.args, call.has_project)) return memory;
    if (call.level != "auto") return std::nullopt;
    if (call.was_read_outside)
        if (auto web = web_after_read_request(call.tool, call.args)) return web;
    if (!call.was_changed) return std::nullopt;
    // A commit runs the repository's hooks: code the chat may have just written.
    if (call.tool == "git_commit" && git_commit_runs_hooks(call.root, call.input.stop)) {
        ApprovalRequest request = make_approval_request("project-code", "Run the project's code after changing it", "git commit");
        request.programs = {"git commit"};
        return request;
    }
    Request request = project_code_request(call.tool, call.args, call.root);
    if (request) request->programs = command_programs(request->full);
    return request;
}

}  // namespace

// The safe-command test reads a line as bash and dash do; under another shell ("echo x >! f"
// overwrites f in zsh) nothing runs without asking.
bool may_autorun(const GateCall& call, std::string_view command) {
    const std::filesystem::path shell =
        call.services.shell ? *call.services.shell : std::filesystem::path(process::build_login_shell_command("").program);
    return shell_reads_lines_as_judged(shell) && is_safe_to_autorun(command, call.root, call.services.builtin_files);
}

std::optional<ApprovalRequest> level_request(const GateCall& call) {
    if (call.level == "full") return secret_media_request(call);
    if (call.tool == "check_project") {
        if (auto request = check_project_request(call)) return request;
        return memory_and_marks(call);
    }
    if (auto request = path_rules(call)) return request;
    if (auto request = git_repository_request(call)) return request;
    if (call.tool.starts_with("mcp__")) {
        if (auto request = connector_request(call)) return request;
    }
    if (auto request = per_tool_request(call)) return request;
    if (call.tool == "delete_path")
        if (auto request = delete_request(call)) return request;
    if (call.tool == "run_command")
        if (auto request = command_request(call)) return request;
    return memory_and_marks(call);
}

}  // namespace brind::approval::detail
