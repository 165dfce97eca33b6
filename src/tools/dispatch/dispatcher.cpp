#include "tools/dispatch/dispatcher.hpp"

#include <map>
#include <memory>

#include "platform/text.hpp"
#include "tools/call/result_texts.hpp"
#include "tools/commands/skill_save.hpp"
#include "tools/dispatch/tool_screening.hpp"

namespace brind::tools {

// Every ToolHandlers member left empty at set-up answers this.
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

// One arm of the tables: how it runs a call, and whether it can in this build.
struct Arm {
    ToolResult (*run)(const ToolHandlers&, const ToolContext&, std::string_view name, const json& args);
    bool (*ready)(const ToolHandlers&, std::string_view name);
};
using ArmTable = std::map<std::string, Arm, std::less<>>;

bool services_ready(const ToolHandlers& h, std::string_view name) {
    return !h.arm_services_ready || h.arm_services_ready(name);
}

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
    return call(h.media, n, n, a, project_of(c), c.stop);
}
ToolResult chat_files_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.chat_files, n, c, n, a);
}
ToolResult viewing_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.viewing, n, c, n, a);
}
ToolResult desktop_arm(const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
    return call(h.desktop.tool, n, c, n, a);
}

// The names matched before the Chrome route.
const ArmTable& first_group() {
    static const ArmTable arms = [] {
        ArmTable t;
        for (const char* n : {"glob", "grep", "read_file", "write_file", "edit_file", "list_dir", "make_dir",
                              "delete_path", "move_path", "copy_path"})
            t[n] = {files_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.files); }};
        t["done"] = {[](const ToolHandlers&, const ToolContext&, std::string_view, const json& a) { return done(a); },
                     [](const ToolHandlers&, std::string_view) { return true; }};
        for (const char* n : {"pi_run", "pi_list", "pi_install"})
            t[n] = {delegation_arm, [](const ToolHandlers& h, std::string_view name) {
                        return h.delegation && services_ready(h, name);
                    }};
        t["remember"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                             return call(h.knowledge.remember, n, a, project_of(c));
                         },
                         [](const ToolHandlers& h, std::string_view) { return bool(h.knowledge.remember); }};
        t["use_skill"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                              return call(h.use_skill, n, c, n, a);
                          },
                          [](const ToolHandlers& h, std::string_view name) {
                              return h.use_skill && services_ready(h, name);
                          }};
        t["save_skill"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                               return call(h.knowledge.skill_tools, n, n, a, project_of(c));
                           },
                           [](const ToolHandlers& h, std::string_view) { return bool(h.knowledge.skill_tools); }};
        t["web_search"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                               return call(h.search.web_search, n, a, c.stop);
                           },
                           [](const ToolHandlers& h, std::string_view) { return bool(h.search.web_search); }};
        for (const char* n : {"run_command", "command_output", "command_stop"})
            t[n] = {commands_arm,
                    [](const ToolHandlers& h, std::string_view name) { return h.commands && services_ready(h, name); }};
        for (const char* n : {"git_init", "git_add_all", "git_commit", "git_status"})
            t[n] = {git_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.git); }};
        t["check_project"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                  return call(h.project_check, n, c, n, a);
                              },
                              [](const ToolHandlers& h, std::string_view) { return bool(h.project_check); }};
        for (const char* n : {"generate_image", "generate_video"})
            t[n] = {media_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.media); }};
        t["request_full_power"] = {[](const ToolHandlers& h, const ToolContext&, std::string_view n, const json& a) {
                                       return call(h.request_full_power, n, a);
                                   },
                                   [](const ToolHandlers& h, std::string_view) { return bool(h.request_full_power); }};
        return t;
    }();
    return arms;
}

bool pane_ready(const ToolHandlers& h, std::string_view) { return bool(h.pane.run_action); }
bool screenshot_ready(const ToolHandlers& h, std::string_view) { return bool(h.take_screenshot); }

// The names matched after the Chrome route.
const ArmTable& second_group() {
    static const ArmTable arms = [] {
        ArmTable t;
        t["read_page"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                              return call(h.search.read_page, n, a, c.stop);
                          },
                          [](const ToolHandlers& h, std::string_view) { return bool(h.search.read_page); }};
        for (const char* n : {"view_image", "watch_video"})
            t[n] = {viewing_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.viewing); }};
        for (const char* n : {"find_files", "list_folder", "read_document"})
            t[n] = {chat_files_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.chat_files); }};
        t["update_plan"] = {[](const ToolHandlers& h, const ToolContext&, std::string_view n, const json& a) {
                                return call(h.update_plan, n, a);
                            },
                            [](const ToolHandlers& h, std::string_view) { return bool(h.update_plan); }};
        t["knowledge_graph"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                    return call(h.knowledge_graph, n, c, a);
                                },
                                [](const ToolHandlers& h, std::string_view) { return bool(h.knowledge_graph); }};
        t["take_screenshot"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                    return call(h.take_screenshot, n, c, a);
                                },
                                screenshot_ready};
        // A picture of the screen needs the desktop module beside the screenshot tool.
        t["desktop_screenshot"] = {desktop_screenshot, [](const ToolHandlers& h, std::string_view) {
                                       return bool(h.take_screenshot) && bool(h.desktop.tool);
                                   }};
        t["browser_screenshot"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                       return call(h.pane.screenshot, n, c, a);
                                   },
                                   [](const ToolHandlers& h, std::string_view) { return bool(h.pane.screenshot); }};
        t["browser_open"] = {browser_open, pane_ready};
        t["browser_read"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                 return call(h.pane.run_action, n, c, std::string_view("read"), a);
                             },
                             pane_ready};
        for (const char* n : {"browser_click", "browser_type", "browser_press", "browser_scroll", "browser_hover",
                              "browser_drag"})
            t[n] = {pane_action, pane_ready};
        t["browser_sequence"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                     return after_browser_action(h, c, a, call(h.pane.sequence, n, c, a));
                                 },
                                 [](const ToolHandlers& h, std::string_view) { return bool(h.pane.sequence); }};
        t["browser_upload"] = {[](const ToolHandlers& h, const ToolContext& c, std::string_view n, const json& a) {
                                   return call(h.pane.upload, n, c, a);
                               },
                               [](const ToolHandlers& h, std::string_view) { return bool(h.pane.upload); }};
        for (const char* n : {"desktop_move", "desktop_click", "desktop_drag", "desktop_draw", "desktop_scroll",
                              "desktop_type", "desktop_keys", "desktop_screens", "desktop_windows", "desktop_focus",
                              "desktop_launch", "desktop_wait", "desktop_find", "desktop_sequence"})
            t[n] = {desktop_arm, [](const ToolHandlers& h, std::string_view) { return bool(h.desktop.tool); }};
        return t;
    }();
    return arms;
}

const Arm* find_arm(const ArmTable& table, std::string_view name) {
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

// Where a call of the trimmed `name` goes, in the order of the checks. Without the call's
// arguments (`args` null) the Chrome route is not taken.
struct Route {
    enum class Kind { connector, arm, chrome, none } kind = Kind::none;
    const Arm* arm = nullptr;
};

Route route_of(std::string_view name, const json* args) {
    if (name.starts_with("mcp__")) return {Route::Kind::connector};
    if (const Arm* arm = find_arm(first_group(), name)) return {Route::Kind::arm, arm};
    if (name.starts_with("browser_") && args && targets_chrome(*args)) return {Route::Kind::chrome};
    if (const Arm* arm = find_arm(second_group(), name)) return {Route::Kind::arm, arm};
    return {};
}

// What the command, skill and delegation arms run over.
struct ServiceArms {
    CommandArmServices commands;
    SkillLibrary skills;
    DelegationAgent delegation;

    bool ready(std::string_view name) const {
        if (name == "command_output") return bool(commands.jobs.read_output);
        if (name == "command_stop") return bool(commands.jobs.stop);
        if (name == "use_skill") return bool(skills.open);
        if (name == "pi_run") return bool(delegation.run);
        if (name == "pi_list") return bool(delegation.status);
        if (name == "pi_install") return bool(delegation.install);
        // run_command runs in the foreground without the background jobs.
        return true;
    }
};

}  // namespace

void set_service_arms(ToolHandlers& h, CommandArmServices commands, SkillLibrary skills, DelegationAgent delegation) {
    auto arms = std::make_shared<const ServiceArms>(
        ServiceArms{std::move(commands), std::move(skills), std::move(delegation)});
    h.commands = [arms](const ToolContext& ctx, std::string_view name, const json& args) {
        return tool_command(arms->commands, ctx, name, args);
    };
    h.use_skill = [arms](const ToolContext& ctx, std::string_view, const json& args) {
        return tool_use_skill(arms->skills, ctx, args);
    };
    h.delegation = [arms](const ToolContext& ctx, std::string_view name, const json& args) {
        return tool_delegation(arms->delegation, ctx, name, args);
    };
    h.arm_services_ready = [arms](std::string_view name) { return arms->ready(name); };
}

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

    const Route route = route_of(name, &args);
    switch (route.kind) {
        case Route::Kind::connector: return call(handlers_.connectors.call, name, name, args);
        case Route::Kind::arm: return route.arm->run(handlers_, ctx, name, args);
        case Route::Kind::chrome: return call(handlers_.chrome, name, ctx, name, args);
        case Route::Kind::none: break;
    }
    if (name == "task") return fail(std::string(k_task_in_loop_text));
    return fail("unknown tool: " + name_text);
}

CanRun ToolDispatcher::can_run(std::string_view name) const { return can_run(name, nullptr); }

CanRun ToolDispatcher::can_run(std::string_view name, const json& args) const { return can_run(name, &args); }

CanRun ToolDispatcher::can_run(std::string_view raw_name, const json* args) const {
    const std::string_view name = text::trim(raw_name);
    const auto answer = [](bool ready) { return ready ? CanRun::yes : CanRun::no; };
    // By name alone, a browser tool also runs in the user's Chrome, which answers any of them.
    if (!args && name.starts_with("browser_") && handlers_.chrome) return CanRun::yes;
    const Route route = route_of(name, args);
    switch (route.kind) {
        case Route::Kind::connector: return answer(bool(handlers_.connectors.call));
        case Route::Kind::arm: return answer(route.arm->ready(handlers_, name));
        case Route::Kind::chrome: return answer(bool(handlers_.chrome));
        case Route::Kind::none: break;
    }
    return CanRun::not_dispatched;
}

ToolOutcome ToolDispatcher::not_in_build_outcome(std::string_view name) const {
    return tool_outcome(name, std::unexpected(not_in_this_build(text::trim(name))), handlers_.connectors.describe);
}

}  // namespace brind::tools
