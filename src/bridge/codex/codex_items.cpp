// The work of a Codex turn as tool calls and results, and the program's approval requests:
// answered by the chat's mode or put to the user, with the reply that carries the decision.

#include <algorithm>
#include <utility>

#include "bridge/codex/codex_driver.hpp"
#include "bridge/base/driver_json.hpp"
#include "bridge/base/driver_paths.hpp"

namespace brind::bridge {

using Json = nlohmann::json;
using agent::AgentEvent;

namespace {

Json codex_copy_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// The path text a file-change request shows: none, the one path, or the first and a count.
Json codex_paths_text(const std::vector<std::string>& paths) {
    if (paths.empty()) return nullptr;
    if (paths.size() == 1) return paths.front();
    return paths.front() + " (+" + std::to_string(paths.size() - 1) + " more)";
}

// The paths a file-change item names: each change's path, then every destination it moves to.
std::vector<std::string> codex_item_change_paths(const Json& item) {
    std::vector<std::string> paths;
    if (const Json* changes = find_member(item, "changes"); changes && changes->is_array())
        for (const Json& change : *changes) {
            paths.push_back(string_or(find_member(change, "path")));
            for (const char* key : {"newPath", "new_path", "destination", "to"})
                if (const std::string* to = string_of(find_member(change, key))) paths.push_back(*to);
        }
    return paths;
}

// What a request that the driver can read asks. `readable` false: a member it needs is
// missing or of another type, and whatever the mode, the user decides.
struct CodexApprovalAsk {
    std::string tool;
    Json input = Json::object();
    std::optional<std::vector<std::string>> path_list;
    bool readable = true;
};

// A command by its text ("item/commandExecution/requestApproval"): the reason stands in
// for a missing command.
CodexApprovalAsk codex_command_ask(const Json& params) {
    CodexApprovalAsk ask;
    ask.tool = "Bash";
    const std::string* command = string_of(find_member(params, "command"));
    const std::string* reason = string_of(find_member(params, "reason"));
    ask.input["command"] = command ? *command : reason ? *reason : std::string("a command");
    ask.input["cwd"] = codex_copy_or_null(find_member(params, "cwd"));
    ask.readable = command != nullptr;
    return ask;
}

// A command by its words ("execCommandApproval").
CodexApprovalAsk codex_exec_command_ask(const Json& params) {
    CodexApprovalAsk ask;
    ask.tool = "Bash";
    std::vector<std::string> words;
    const Json* command = find_member(params, "command");
    if (command && command->is_array())
        for (const Json& word : *command)
            if (const std::string* w = string_of(&word)) words.push_back(*w);
    ask.input["command"] = text::join(words, " ");
    ask.input["cwd"] = codex_copy_or_null(find_member(params, "cwd"));
    ask.readable = !words.empty();
    return ask;
}

// A file change, by its changes or by the item whose paths `change_paths` kept; the paths
// judged against the working folder unless the program asks for a whole root.
CodexApprovalAsk codex_file_change_ask(const Json& params,
                                       const std::map<std::string, std::vector<std::string>>& change_paths) {
    CodexApprovalAsk ask;
    ask.tool = "Edit";
    std::vector<std::string> paths;
    std::vector<std::string> judged;
    const Json* changes = find_member(params, "fileChanges");
    if (changes && changes->is_object()) {
        for (const auto& [path, change] : changes->items()) {
            paths.push_back(path);
            judged.push_back(path);
            // A move names its destination too: the edit reaches that place as well.
            for (const char* key : {"move_path", "movePath"})
                if (const std::string* to = string_of(find_member(change, key))) judged.push_back(*to);
        }
    } else if (const std::string* item = string_of(find_member(params, "itemId"))) {
        if (const auto known = change_paths.find(*item); known != change_paths.end()) paths = known->second;
        judged = paths;
    } else {
        ask.readable = false;
    }
    if (changes && !changes->is_object()) ask.readable = false;
    ask.input["path"] = codex_paths_text(paths);
    if (!string_of(find_member(params, "grantRoot"))) ask.path_list = std::move(judged);
    return ask;
}

// Extra access: a place to write, the network, or both.
CodexApprovalAsk codex_permissions_ask(const Json& params) {
    CodexApprovalAsk ask;
    ask.tool = "extra access";
    const Json* permissions = find_member(params, "permissions");
    std::optional<std::string> path;
    const Json* write = find_path(params, "permissions.fileSystem.write");
    if (write && write->is_array() && !write->empty() && (*write)[0].is_string())
        path = (*write)[0].get<std::string>();
    else if (const std::string* cwd = string_of(find_member(params, "cwd")))
        path = *cwd;
    const Json* network = find_path(params, "permissions.network");
    const bool wants_network = network && !network->is_null();
    if (path && wants_network)
        ask.input["path"] = *path + " [network]";
    else if (path)
        ask.input["path"] = *path;
    else if (wants_network)
        ask.input["path"] = "network access";
    else
        ask.input["path"] = nullptr;
    ask.input["permissions"] = codex_copy_or_null(permissions);
    ask.readable = permissions && permissions->is_object();
    return ask;
}

// The program's question before it calls a tool of an MCP server (the helper server's among
// them): the same yes or no as any other tool, under the tool's full name.
CodexApprovalAsk codex_mcp_tool_ask(const Json& params) {
    CodexApprovalAsk ask;
    const std::string* server = string_of(find_member(params, "serverName"));
    const std::string* tool = string_of(find_path(params, "_meta.tool_name"));
    ask.tool = "mcp__" + (server ? *server : std::string("server")) + "__" + (tool ? *tool : std::string("tool"));
    if (const Json* arguments = find_path(params, "_meta.tool_params"); arguments && arguments->is_object())
        ask.input = *arguments;
    ask.input["codex_elicitation_mode"] = codex_copy_or_null(find_member(params, "mode"));
    ask.readable = server && tool;
    return ask;
}

// What a request of `method` asks; none: the driver offers no such request.
std::optional<CodexApprovalAsk> codex_approval_ask(std::string_view method, const Json& params,
                                                   const std::map<std::string, std::vector<std::string>>& change_paths) {
    if (method == "item/commandExecution/requestApproval") return codex_command_ask(params);
    if (method == "execCommandApproval") return codex_exec_command_ask(params);
    if (method == "item/fileChange/requestApproval" || method == "applyPatchApproval")
        return codex_file_change_ask(params, change_paths);
    if (method == "item/permissions/requestApproval") return codex_permissions_ask(params);
    if (method == "mcpServer/elicitation/request" &&
        string_or(find_path(params, "_meta.codex_approval_kind")) == "mcp_tool_call")
        return codex_mcp_tool_ask(params);
    return std::nullopt;
}

}  // namespace

std::vector<std::string> collect_content_texts(const Json& content) {
    std::vector<std::string> texts;
    if (!content.is_array()) return texts;
    for (const Json& entry : content)
        if (const std::string* text = string_of(find_member(entry, "text"))) texts.push_back(*text);
    return texts;
}

DriverOutputs CodexDriver::codex_approval_request(const Json& id, std::string_view method, const Json& params) {
    const bool params_object = params.is_object() && !params.empty();
    std::optional<CodexApprovalAsk> asked = codex_approval_ask(method, params, change_paths_);
    if (!asked) {
        DriverOutputs out;
        out.emplace_back(Send{Json{{"jsonrpc", "2.0"},
                                   {"id", id},
                                   {"error", {{"code", -32601}, {"message", std::string(method) + " is not offered by this app"}}}}});
        return out;
    }
    CodexApprovalAsk& ask = *asked;
    if (!params_object) ask.readable = false;
    ask.input["codex_rpc_id"] = id;
    ask.input["codex_method"] = method;

    DriverOutputs out;
    if (ask.readable && mode_ == Mode::full) {
        out.emplace_back(Send{codex_approval_reply(ask.input, true, true)});
        return out;
    }
    if (ask.readable && mode_ == Mode::auto_ && ask.path_list && !ask.path_list->empty() &&
        std::ranges::all_of(*ask.path_list, [&](const std::string& p) { return path_within_folder(cwd_, p); })) {
        out.emplace_back(Send{codex_approval_reply(ask.input, true, false)});
        return out;
    }
    out.emplace_back(PermissionRequest{.request_id = session_key_ + ":" + json_value_text(id),
                                       .tool = std::move(ask.tool),
                                       .input = std::move(ask.input)});
    return out;
}

Json codex_approval_reply(const Json& input, bool approve, bool for_session) {
    Json reply{{"jsonrpc", "2.0"}, {"id", codex_copy_or_null(find_member(input, "codex_rpc_id"))}};
    const std::string method = string_or(find_member(input, "codex_method"));
    if (method == "item/permissions/requestApproval") {
        Json granted = Json::object();
        if (approve)
            for (const char* key : {"network", "fileSystem"})
                if (const Json* part = find_path(input, std::string("permissions.") + key); part && !part->is_null())
                    granted[key] = *part;
        reply["result"] = Json{{"permissions", std::move(granted)}, {"scope", for_session ? "session" : "turn"}};
    } else if (method == "mcpServer/elicitation/request") {
        // A form's answer carries the form's content (this question's form has no fields); a
        // refusal carries none.
        const std::string form = string_or(find_member(input, "codex_elicitation_mode"));
        const bool has_form = form == "form" || form == "openai/form" || form == "openaiForm";
        reply["result"] = Json{{"action", approve ? "accept" : "decline"},
                               {"content", approve && has_form ? Json::object() : Json(nullptr)}};
    } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
        reply["result"] = approve ? Json{{"decision", for_session ? "approved_for_session" : "approved"}}
                                  : Json{{"decision", {{"denied", {{"rejection", std::string(k_codex_user_said_no)}}}}}};
    } else {
        reply["result"] = Json{{"decision", approve ? (for_session ? "acceptForSession" : "accept") : "decline"}};
    }
    return reply;
}

std::optional<DriverOutput> CodexDriver::codex_item_started(const Json& item) {
    const std::string id = string_or(find_member(item, "id"));
    const std::string type = string_or(find_member(item, "type"));
    std::string name;
    Json input;
    if (type == "webSearch") {
        name = "WebSearch";
        input = Json{{"query", codex_copy_or_null(find_member(item, "query"))}};
    } else if (type == "fileChange") {
        name = "Edit";
        std::vector<std::string> paths = codex_item_change_paths(item);
        input = Json{{"file_path", paths.empty() ? Json(nullptr) : Json(paths.front())}, {"paths", paths}};
        change_paths_[id] = std::move(paths);
    } else if (type == "mcpToolCall") {
        name = "mcp__" + string_or(find_member(item, "server")) + "__" + string_or(find_member(item, "tool"));
        input = codex_copy_or_null(find_member(item, "arguments"));
    } else if (type == "dynamicToolCall") {
        name = string_or(find_member(item, "tool"));
        input = codex_copy_or_null(find_member(item, "arguments"));
    } else if (type == "commandExecution") {
        name = "Bash";
        input = Json{{"command", codex_copy_or_null(find_member(item, "command"))}, {"cwd", codex_copy_or_null(find_member(item, "cwd"))}};
    } else {
        return std::nullopt;
    }
    started_items_.insert(id);
    return event(AgentEvent::ToolCall{.id = id, .name = std::move(name), .arguments = std::move(input), .depth = 0,
                                      .parent_id = std::nullopt});
}

std::optional<DriverOutput> codex_item_completed(const std::string& session, const Json& item) {
    const std::string type = string_or(find_member(item, "type"));
    const std::string status = string_or(find_member(item, "status"));
    std::string output;
    bool ok = false;
    if (type == "webSearch") {
        const Json* error = find_member(item, "error");
        output = string_or(find_path(item, "error.message"));
        ok = status != "failed" && status != "declined" && (!error || error->is_null());
    } else if (type == "fileChange") {
        if (status == "declined") {
            output = k_codex_not_allowed;
        } else {
            std::vector<std::string> lines;
            if (const Json* changes = find_member(item, "changes"); changes && changes->is_array())
                for (const Json& change : *changes) lines.push_back("Changed " + string_or(find_member(change, "path")));
            output = text::join(lines, "\n");
        }
        ok = status == "completed";
    } else if (type == "mcpToolCall") {
        if (const std::string* message = string_of(find_path(item, "error.message")))
            output = *message;
        else if (const Json* content = find_path(item, "result.content"))
            output = text::join(collect_content_texts(*content), "\n");
        ok = status == "completed";
    } else if (type == "dynamicToolCall") {
        std::vector<std::string> texts;
        if (const Json* content = find_member(item, "contentItems")) texts = collect_content_texts(*content);
        output = text::join(texts, "\n");
        ok = flag_of(find_member(item, "success")) == false ? false : status != "failed";
    } else if (type == "commandExecution") {
        if (status == "declined") {
            output = k_codex_not_allowed;
        } else {
            output = string_or(find_member(item, "aggregatedOutput"));
        }
        const Json* exit = find_member(item, "exitCode");
        const bool zero_or_unknown = !exit || !exit->is_number_integer() || *exit == 0;
        ok = status == "completed" && zero_or_unknown;
    } else {
        return std::nullopt;
    }
    std::string summary = summary_line(output);
    std::optional<std::string> detail;
    if (!output.empty()) detail = std::move(output);
    return agent::AgentEvent{session, AgentEvent::ToolResult{.id = string_or(find_member(item, "id")),
                                                             .ok = ok,
                                                             .summary = std::move(summary),
                                                             .detail = std::move(detail),
                                                             .depth = 0,
                                                             .parent_id = std::nullopt,
                                                             .read_local = std::nullopt}};
}

}  // namespace brind::bridge
