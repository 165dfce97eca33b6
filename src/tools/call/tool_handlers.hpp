#pragma once
// The handlers that other modules own and the dispatcher reaches by tool name. Set-up fills
// one table and hands it to the dispatcher, so the tools module never includes a module
// above it. A handler left empty means its module is not in this build: a call of its tools
// fails with "{name} is not available in this build yet", the dispatcher's can_run says so
// (and the model is not offered them), and an empty hook is skipped.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/call/result_texts.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

using ToolResult = Result<nlohmann::json>;

// A handler that works in the call's context: the context, the trimmed tool name and the
// arguments. The module reads what it needs of the context (workspace root, stop flag...).
using ContextTool = std::function<ToolResult(const ToolContext&, std::string_view name, const nlohmann::json& args)>;
// A handler given the context and the arguments only.
using ContextArgsTool = std::function<ToolResult(const ToolContext&, const nlohmann::json& args)>;
// A handler that needs no context: the arguments alone.
using ArgsTool = std::function<ToolResult(const nlohmann::json& args)>;
// A handler given the arguments and the run's stop flag.
using StoppableTool = std::function<ToolResult(const nlohmann::json& args, const runtime::CancelToken& stop)>;
// A step after a pane action: gets the action's arguments and result, returns the result.
using AfterBrowserAction =
    std::function<nlohmann::json(const ToolContext&, const nlohmann::json& args, nlohmann::json result)>;

// Connector tools, names beginning "mcp__" (the connector module).
struct ConnectorHandlers {
    std::function<ToolResult(std::string_view name, const nlohmann::json& args)> call;
    // The connector's display name and the server-side tool name, for the activity line.
    ConnectorToolNamer describe;
};

// Web search and page reading (the search module).
struct SearchHandlers {
    StoppableTool web_search;
    StoppableTool read_page;
};

// The browser pane (the pane module).
struct PaneHandlers {
    // One action ("open", "read", "click", "type", "press", "scroll", "hover", "drag").
    std::function<ToolResult(const ToolContext&, std::string_view action, const nlohmann::json& args)> run_action;
    ContextArgsTool sequence;
    ContextArgsTool upload;
    ContextArgsTool screenshot;
    // After an open: adds the page's text when `read` is true. Empty: the result as it is.
    AfterBrowserAction after_open;
    // After an action: attaches a capture when `screenshot` is true. Empty: the result as it is.
    AfterBrowserAction after_action;
    // Binds the pane to the chat's own tab, waiting at most `limit` for the page's answer.
    // Empty: skipped.
    std::function<void(const ToolContext&, std::chrono::seconds limit)> claim;
};

// The real desktop (the desktop module).
struct DesktopHandlers {
    // The fourteen desktop_* tools.
    ContextTool tool;
    // Ends computer use: releases held keys and buttons, brings the main window back.
    // Empty: skipped.
    std::function<void(const ToolContext&)> restore_after_computer_use;
};

// Memory notes and skills (the knowledge module); `project` is absent without a project.
struct KnowledgeHandlers {
    std::function<ToolResult(const nlohmann::json& args, const std::optional<std::string>& project)> remember;
    // use_skill, save_skill and the other skill-block tools.
    std::function<ToolResult(std::string_view name, const nlohmann::json& args, const std::optional<std::string>& project)>
        skill_tools;
};

// Image and video generation (the media module).
using MediaTool = std::function<ToolResult(std::string_view name, const nlohmann::json& args,
                                           const std::optional<std::string>& project, const runtime::CancelToken& stop)>;

struct ToolHandlers {
    ConnectorHandlers connectors;
    SearchHandlers search;
    PaneHandlers pane;
    DesktopHandlers desktop;
    // Any browser_* name aimed at the user's Chrome (the chrome module).
    ContextTool chrome;
    MediaTool media;
    KnowledgeHandlers knowledge;
    // read_document, list_folder, find_files (the docs module).
    ContextTool chat_files;
    // view_image, watch_video.
    ContextTool viewing;
    ContextArgsTool knowledge_graph;
    // take_screenshot, and desktop_screenshot aimed at the screen.
    ContextArgsTool take_screenshot;
    ArgsTool update_plan;
    ArgsTool request_full_power;

    // The arms that read files, run commands, git and the project check, save skills and
    // drive the delegation agent.
    ContextTool files;          // glob, grep, read_file, write_file, edit_file, list_dir, make_dir, delete_path,
                                // move_path, copy_path
    ContextTool commands;       // run_command, command_output, command_stop
    ContextTool git;            // git_init, git_add_all, git_commit, git_status
    ContextTool project_check;  // check_project
    ContextTool use_skill;      // use_skill with its save into the project
    ContextTool delegation;     // pi_run, pi_list, pi_install
    // Whether the services behind the command, skill and delegation arms can run the tool
    // `name` (command_output needs the background jobs, pi_run the delegation agent). Filled
    // with those arms by set_service_arms; empty: those arms need nothing beyond themselves.
    std::function<bool(std::string_view name)> arm_services_ready;
};

// "{name} is not available in this build yet": the answer of every handler left empty.
Error not_in_this_build(std::string_view name);

}  // namespace brind::tools
