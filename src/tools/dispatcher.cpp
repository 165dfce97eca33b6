#include "tools/dispatcher.hpp"

#include <map>

#include "platform/text.hpp"
#include "tools/tool_screening.hpp"

namespace brind::tools {

// FIXME: every ToolHandlers member left empty at set-up answers this; the search, pane, desktop,
// chrome, media, knowledge, docs and viewing modules fill theirs in app set-up's tool handlers.
Error not_in_this_build(std::string_view name) {
    return Error(std::string(name) + " is not available in this build yet");
}

namespace {

using nlohmann::json;

// Calls `handler` when its module filled it, else the not-in-this-build refusal.
template <typename F, typename... Args>
ToolResult call(const F& handler, std::string_view name, Args&&... args) {
    if (!handler) return std::unexpected(not_in_this_build(name));
    return handler(std::forward<Args>(args)...);
}

std::optional<std::string> project_of(const ToolContext& ctx) { return ctx.workspace_root; }

// The steps after a pane action: an error passes; a result gets the capture the arguments
// ask for.
ToolResult after_browser_action(const ToolHandlers& h, const ToolContext& ctx, const json& args, ToolResult result) {
    if (!result || !h.pane.after_action) return result;
    return h.pane.after_action(ctx, args, std::move(*result));
}

ToolResult pane_action(const ToolHandlers& h, const ToolContext& ctx, std::string_view name, const json& args) {
    // "browser_click" drives the action "click".
    std::string_view action = name.substr(std::string_view("browser_").size());
    return after_browser_action(h, ctx, args, call(h.pane.run_action, name, ctx, action, args));
}

ToolResult browser_open(const ToolHandlers& h, const ToolContext& ctx, std::string_view name, const json& args) {
    if (has_chrome_only_args(args)) return fail(std::string(k_chrome_only_open_text));
    ToolResult opened = call(h.pane.run_action, name, ctx, std::string_view("open"), args);
    if (opened && h.pane.after_open) opened = h.pane.after_open(ctx, args, std::move(*opened));
    return after_browser_action(h, ctx, args, std::move(opened));
}

ToolResult done(const json& args) {
    const json* summary = args.is_object() && args.contains("summary") ? &args["summary"] : nullptr;
    return json{{"ok", true}, {"summary", summary && summary->is_string() ? *summary : json("done")}};
}

ToolResult desktop_screenshot(const ToolHandlers& h, const ToolContext& ctx, std::string_view name, const json& args) {
    return call(h.take_screenshot, name, ctx, desktop_screenshot_args(args));
}

using Arm = ToolResult (*)(const ToolHandlers&, const ToolContext&, std::string_view name, const json& args);
using ArmTable = std::map<std::string, Arm, std::less<>>;

ToolResult files_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.files, n, c, n, a);
}
ToolResult commands_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.commands, n, c, n, a);
}
ToolResult git_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.git, n, c, n, a);
}
ToolResult delegation_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.delegation, n, c, n, a);
}
ToolResult media_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    // FIXME: the media module fills `media`.
    return call(h.media, n, n, a, project_of(c), c.stop);
}
ToolResult chat_files_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    // FIXME: the docs module fills `chat_files`.
    return call(h.chat_files, n, c, n, a);
}
ToolResult viewing_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    // FIXME: the viewing tools fill `viewing`.
    return call(h.viewing, n, c, n, a);
}
ToolResult desktop_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    // FIXME: the desktop module fills `desktop.tool`.
    return call(h.desktop.tool, n, c, n, a);
}

// The names matched before the Chrome route.
const ArmTable& first_group() {
    static const ArmTable arms = [] {
        ArmTable t;
        for (const char* n : {"glob", "grep", "read_file", "write_file", "edit_file", "list_dir", "make_dir",
                              "delete_path", "move_path", "copy_path"})
            t[n] = files_arm;
        t["done"] = [](const ToolHandlers&, const ToolContext&, std::string_view, const json& a) { return done(a); };
        for (const char* n : {"pi_run", "pi_list", "pi_install"}) t[n] = delegation_arm;
        // FIXME: the knowledge module fills `knowledge`.
        t["remember"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.knowledge.remember, n, a, project_of(c));
        };
        t["use_skill"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.use_skill, n, c, n, a);
        };
        t["save_skill"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.knowledge.skill_tools, n, n, a, project_of(c));
        };
        // FIXME: the search module fills `search`.
        t["web_search"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.search.web_search, n, a, c.stop);
        };
        for (const char* n : {"run_command", "command_output", "command_stop"}) t[n] = commands_arm;
        for (const char* n : {"git_init", "git_add_all", "git_commit", "git_status"}) t[n] = git_arm;
        t["check_project"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.project_check, n, c, n, a);
        };
        for (const char* n : {"generate_image", "generate_video"}) t[n] = media_arm;
        t["request_full_power"] = [](const ToolHandlers& h, const ToolContext&, std::string_view n, const json& a) {
            return call(h.request_full_power, n, a);
        };
        return t;
    }();
    return arms;
}

// The names matched after the Chrome route.
const ArmTable& second_group() {
    static const ArmTable arms = [] {
        ArmTable t;
        t["read_page"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.search.read_page, n, a, c.stop);
        };
        for (const char* n : {"view_image", "watch_video"}) t[n] = viewing_arm;
        for (const char* n : {"find_files", "list_folder", "read_document"}) t[n] = chat_files_arm;
        t["update_plan"] = [](const ToolHandlers& h, const ToolContext&, std::string_view n, const json& a) {
            return call(h.update_plan, n, a);
        };
        // FIXME: the knowledge module (knowledge graph) fills `knowledge_graph`.
        t["knowledge_graph"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.knowledge_graph, n, c, a);
        };
        // FIXME: the page screenshot tool fills `take_screenshot`.
        t["take_screenshot"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.take_screenshot, n, c, a);
        };
        t["desktop_screenshot"] = desktop_screenshot;
        // FIXME: the pane module fills `pane`.
        t["browser_screenshot"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.pane.screenshot, n, c, a);
        };
        t["browser_open"] = browser_open;
        t["browser_read"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.pane.run_action, n, c, std::string_view("read"), a);
        };
        for (const char* n : {"browser_click", "browser_type", "browser_press", "browser_scroll", "browser_hover",
                              "browser_drag"})
            t[n] = pane_action;
        t["browser_sequence"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return after_browser_action(h, c, a, call(h.pane.sequence, n, c, a));
        };
        t["browser_upload"] = [](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
            return call(h.pane.upload, n, c, a);
        };
        for (const char* n : {"desktop_move", "desktop_click", "desktop_drag", "desktop_draw", "desktop_scroll",
                              "desktop_type", "desktop_keys", "desktop_screens", "desktop_windows", "desktop_focus",
                              "desktop_launch", "desktop_wait", "desktop_find", "desktop_sequence"})
            t[n] = desktop_arm;
        return t;
    }();
    return arms;
}

const Arm* find_arm(const ArmTable& table, std::string_view name) {
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool has_chrome_only_args(const json& args) {
    if (!args.is_object()) return false;
    if (auto device = args.find("device"); device != args.end() && device->is_string()) {
        std::string_view d = text::trim(device->get_ref<const std::string&>());
        if (!d.empty() && !text::equals_ci(d, "desktop")) return true;
    }
    return json_arg_bool(args, "check") == true;
}

Result<json> ToolDispatcher::dispatch_tool(const ToolContext& ctx, std::string_view raw_name, const json& args) const {
    const std::string_view name = text::trim(raw_name);
    const std::string name_text(name);

    if (args.is_object()) {
        if (auto bad = args.find("__arguments_not_json"); bad != args.end() && bad->is_string())
            return fail("the arguments for " + name_text + " were not valid JSON (" + bad->get<std::string>() +
                        "), so nothing ran. Send the call again with valid JSON; if it was long, split it into "
                        "smaller calls.");
    }

    if (name.starts_with("mcp__")) return call(handlers_.connectors.call, name, name, args);
    if (const Arm* arm = find_arm(first_group(), name)) return (*arm)(handlers_, ctx, name, args);
    // FIXME: the chrome module fills `chrome`; it answers browser actions it does not know.
    if (name.starts_with("browser_") && targets_chrome(args)) return call(handlers_.chrome, name, ctx, name, args);
    if (const Arm* arm = find_arm(second_group(), name)) return (*arm)(handlers_, ctx, name, args);
    if (name == "task") return fail(std::string(k_task_in_loop_text));
    return fail("unknown tool: " + name_text);
}

}  // namespace brind::tools
