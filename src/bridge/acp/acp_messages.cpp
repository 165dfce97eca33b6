// The ACP driver's line handler: the agent's requests, the responses to the driver's own
// requests (the session's opening steps and the end of each turn) and session/update
// notifications, each turned into the outputs the session layer acts on.

#include <utility>

#include "bridge/acp/acp_driver.hpp"
#include "bridge/base/driver_json.hpp"
#include "bridge/base/driver_paths.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;
using agent::AgentEvent;

namespace {

DriverOutput acp_event(const AcpState& state, AgentEvent::Body body) {
    return AgentEvent{.session_id = state.session_key, .body = std::move(body)};
}

const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value(nullptr);
    const Json* found = find_member(object, key);
    return found ? *found : null_value;
}

bool has_id(const Json& message) {
    const Json* id = find_member(message, "id");
    return id && !id->is_null();
}

// ---- the agent's requests ----

// Every location of an edit lies inside the chat's working folder (and there is one).
bool edit_stays_inside(const AcpState& state, const std::string& kind_text, const Json* locations) {
    if (kind_text != "edit" || !locations || !locations->is_array() || locations->empty()) return false;
    for (const Json& location : *locations) {
        const std::string* path = string_of(find_member(location, "path"));
        if (!path || !path_within_folder(state.working_folder, *path)) return false;
    }
    return true;
}

// The answer the chat's mode gives a tool call of `kind_text` by itself, or none: the user
// decides.
std::optional<Json> automatic_answer(const AcpState& state, const Json& id, const Json& options,
                                     const std::string& kind_text, const Json* locations) {
    switch (state.mode) {
        case Mode::auto_:
            if (edit_stays_inside(state, kind_text, locations))
                return permission_response(id, choose_permission_option(options, {"allow_once"}));
            break;
        case Mode::full:
            // A one-time yes: an "always" answer may be kept by the agent into later chats
            // that ask.
            return permission_response(id, choose_permission_option(options, {"allow_once", "allow_always"}));
        case Mode::plan:
            if (text::is_one_of(kind_text, {"execute", "delete", "edit", "move"}))
                return permission_response(id, choose_permission_option(options, {"reject_once", "reject_always"}));
            break;
        case Mode::ask: break;
    }
    return std::nullopt;
}

// The question put to the user: the tool by its kind (or title) and what it would do.
PermissionRequest permission_question(const AcpState& state, const Json& id, const Json& tool_call,
                                      const std::string& kind_text, const Json* locations, const Json& options) {
    PermissionRequest request;
    request.request_id = state.session_key + ":" + json_value_text(id);
    if (text::is_one_of(kind_text, {"edit", "move", "delete"}))
        request.tool = "Edit";
    else if (kind_text == "execute")
        request.tool = "Bash";
    else if (kind_text == "fetch")
        request.tool = "WebFetch";
    else if (const std::string* title = string_of(find_member(tool_call, "title")); title && !title->empty())
        request.tool = *title;
    else
        request.tool = "a tool";
    Json input = Json::object();
    if (const Json* raw = find_member(tool_call, "rawInput"); raw && raw->is_object()) input = *raw;
    if (!input.contains("path") && locations && locations->is_array() && !locations->empty())
        if (const std::string* path = string_of(find_member((*locations)[0], "path"))) input["path"] = *path;
    if (!input.contains("command") && kind_text == "execute") input["command"] = member_or_null(tool_call, "title");
    input["acp_rpc_id"] = id;
    input["acp_options"] = options;
    request.input = std::move(input);
    return request;
}

DriverOutputs on_agent_request(AcpState& state, const Json& message, const std::string& method) {
    const Json& id = message["id"];
    if (method != "session/request_permission")
        return {Send{Json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"error", {{"code", -32601}, {"message", method + " is not offered by this app"}}}}}};
    const Json& params = member_or_null(message, "params");
    const Json& tool_call = member_or_null(params, "toolCall");
    const Json& options = member_or_null(params, "options");
    const std::string* kind = string_of(find_member(tool_call, "kind"));
    const std::string kind_text = kind ? *kind : std::string();
    const Json* locations = find_member(tool_call, "locations");
    if (auto answer = automatic_answer(state, id, options, kind_text, locations)) return {Send{std::move(*answer)}};
    return {permission_question(state, id, tool_call, kind_text, locations, options)};
}

// ---- responses ----

std::string error_message_of(const Json* error) { return error ? string_or(find_member(*error, "message")) : ""; }

void read_context_windows(AcpState& state, const Json* list) {
    if (!list || !list->is_array()) return;
    for (const Json& entry : *list) {
        const std::string* id = string_of(find_member(entry, "modelId"));
        const auto tokens = count_of(find_path(entry, "_meta.totalContextTokens"));
        if (id && tokens) state.context_windows[*id] = *tokens;
    }
}

DriverOutputs on_initialize(AcpState& state, const Json* error, const Json& result) {
    if (error) return acp_turn_failed(state, state.display_name + " could not start: " + error_message_of(error));
    state.init_result = result;
    const bool can_load = flag_of(find_path(result, "agentCapabilities.loadSession")) == true;
    if (state.resume_id && can_load) {
        state.loading = true;
        return {Send{acp_request(state, "session/load", acp_session_params(state.working_folder, state.resume_id),
                                 {.kind = AcpPending::Kind::open_session, .load = true})}};
    }
    return {Send{acp_request(state, "session/new", acp_session_params(state.working_folder, std::nullopt),
                             {.kind = AcpPending::Kind::open_session, .load = false})}};
}

DriverOutputs on_open_session(AcpState& state, bool load, const Json* error, const Json& result) {
    state.loading = false;
    if (error) {
        if (is_acp_sign_in_error(*error)) {
            state.sign_in_needed = true;
            return acp_turn_failed(state, acp_not_signed_in_message(state));
        }
        if (load) {
            state.resume_id.reset();
            return {Send{acp_request(state, "session/new", acp_session_params(state.working_folder, std::nullopt),
                                     {.kind = AcpPending::Kind::open_session, .load = false})}};
        }
        return acp_turn_failed(state, state.display_name + " could not open a session: " + error_message_of(error));
    }
    std::optional<std::string> session;
    if (load)
        session = state.resume_id;
    else if (const std::string* id = string_of(find_member(result, "sessionId")); id && !id->empty())
        session = *id;
    if (!session) return acp_turn_failed(state, state.display_name + " did not return a session id.");
    state.acp_session = std::move(session);
    if (const Json* models = find_member(result, "models"); models && models->is_object()) state.models = *models;
    if (const Json* modes = find_member(result, "modes"); modes && modes->is_object()) state.modes = *modes;
    if (const Json* options = find_member(result, "configOptions"); options && options->is_array())
        state.config_options.assign(options->begin(), options->end());
    if (const std::string* tier = string_of(find_path(result, "_meta.antigravity.tier.name"))) state.account_tier = *tier;
    read_context_windows(state, find_member(state.models, "availableModels"));
    read_context_windows(state, find_path(state.init_result, "_meta.modelState.availableModels"));
    state.settings_queue = {k_acp_setting_model, k_acp_setting_effort, k_acp_setting_mode};
    return apply_queued_settings(state);
}

DriverOutputs on_prompt_done(AcpState& state, const Json* error, const Json& result) {
    DriverOutputs out;
    const std::uint64_t input = count_or(find_path(result, "usage.inputTokens"), 0);
    const std::uint64_t cache = count_or(find_path(result, "usage.cachedReadTokens"), 0);
    const std::uint64_t output = count_or(find_path(result, "usage.outputTokens"), 0);
    if (input + cache + output != 0)
        out.push_back(acp_event(state, AgentEvent::CallUsage{.input = input, .cache = cache, .output = output}));
    std::string text = std::exchange(state.reply_text, {});
    state.started_tools.clear();
    state.finished_tools.clear();
    if (error) {
        if (is_acp_sign_in_error(*error)) {
            out.push_back(acp_event(state, AgentEvent::Error{acp_not_signed_in_message(state), "bridge_sign_in"}));
        } else {
            const std::string* message = string_of(find_member(*error, "message"));
            out.push_back(acp_event(
                state, AgentEvent::Error{message && !trim(*message).empty() ? *message
                                                                              : state.display_name + " stopped with an error.",
                                         "bridge_failed"}));
        }
    } else {
        const std::string stop = string_or(find_member(result, "stopReason"));
        if (stop == "refusal")
            out.push_back(acp_event(
                state, AgentEvent::Error{state.display_name + " refused to answer this request.", "bridge_failed"}));
        else
            out.push_back(acp_event(
                state, AgentEvent::Completed{std::move(text), text::is_one_of(stop, {"cancelled", "max_tokens",
                                                                                      "max_turn_requests"})}));
    }
    out.emplace_back(TurnDone{});
    return out;
}

DriverOutputs on_response(AcpState& state, const Json& message) {
    const auto found = state.pending_requests.find(json_value_text(message["id"]));
    if (found == state.pending_requests.end()) return {};
    const AcpPending pending = std::move(found->second);
    state.pending_requests.erase(found);
    const Json* error = find_member(message, "error");
    if (error && error->is_null()) error = nullptr;
    const Json& result = member_or_null(message, "result");
    switch (pending.kind) {
        case AcpPending::Kind::initialize: return on_initialize(state, error, result);
        case AcpPending::Kind::open_session: return on_open_session(state, pending.load, error, result);
        case AcpPending::Kind::setting: return acp_setting_response(state, pending, error, result);
        case AcpPending::Kind::prompt: return on_prompt_done(state, error, result);
    }
    return {};
}

// ---- session updates ----

DriverOutput tool_call_started(AcpState& state, const std::string& id, const Json& update) {
    state.started_tools.insert(id);
    std::string name = "tool";
    if (const std::string* title = string_of(find_member(update, "title")); title && !title->empty())
        name = *title;
    else if (const std::string* kind = string_of(find_member(update, "kind")); kind && !kind->empty())
        name = *kind;
    const Json* raw = find_member(update, "rawInput");
    return acp_event(state, AgentEvent::ToolCall{.id = id,
                                                 .name = std::move(name),
                                                 .arguments = raw && !raw->is_null() ? *raw : Json::object(),
                                                 .depth = 0,
                                                 .parent_id = std::nullopt});
}

// A later report of a started call may bring what its first one lacked (the command of a
// call first titled "shell"): the call is told again with what is new, an empty name or
// empty arguments meaning "as before".
std::optional<DriverOutput> tool_call_changed(const AcpState& state, const std::string& id, const Json& update) {
    const std::string* title = string_of(find_member(update, "title"));
    const Json* raw = find_member(update, "rawInput");
    const bool has_title = title && !title->empty();
    const bool has_input = raw && raw->is_object() && !raw->empty();
    if (!has_title && !has_input) return std::nullopt;
    return acp_event(state, AgentEvent::ToolCall{.id = id,
                                                 .name = has_title ? *title : std::string(),
                                                 .arguments = has_input ? *raw : Json::object(),
                                                 .depth = 0,
                                                 .parent_id = std::nullopt});
}

DriverOutput tool_call_finished(const AcpState& state, const std::string& id, const Json& update) {
    std::vector<std::string> pieces;
    if (const Json* content = find_member(update, "content"); content && content->is_array())
        for (const Json& item : *content) {
            const std::string type = string_or(find_member(item, "type"));
            std::string piece;
            if (type == "diff")
                piece = "Changed " + string_or(find_member(item, "path"));
            else if (type == "content")
                piece = string_or(find_path(item, "content.text"));
            if (!piece.empty()) pieces.push_back(std::move(piece));
        }
    std::string text = text::join(pieces, "\n");
    if (text.empty())
        if (const Json* raw = find_member(update, "rawOutput"); raw && !raw->is_null())
            text = raw->is_string() ? raw->get<std::string>() : raw->dump(-1, ' ', false, Json::error_handler_t::replace);
    const bool ok = string_or(find_member(update, "status")) == "completed";
    std::string summary = summary_line(text);
    return acp_event(state, AgentEvent::ToolResult{.id = id,
                                                   .ok = ok,
                                                   .summary = std::move(summary),
                                                   .detail = text.empty() ? std::nullopt : std::optional(text),
                                                   .depth = 0,
                                                   .parent_id = std::nullopt});
}

void tool_call_finish(AcpState& state, const std::string& id, const Json& update, DriverOutputs& out) {
    const std::string status = string_or(find_member(update, "status"));
    if (status != "completed" && status != "failed") return;
    if (state.finished_tools.insert(id).second) out.push_back(tool_call_finished(state, id, update));
}

DriverOutputs usage_outputs(AcpState& state, std::uint64_t used) {
    DriverOutputs out;
    const std::string model = acp_current_model(state);
    if (const auto found = state.context_windows.find(model); found != state.context_windows.end())
        out.emplace_back(ContextWindow{model, found->second});
    out.push_back(acp_event(state, AgentEvent::ContextTokens{
                                       .model = model, .tokens = used, .system = 0, .tools = 0, .messages = used, .output = 0}));
    return out;
}

DriverOutputs on_notification(AcpState& state, const Json& message, const std::string& method) {
    if (method != "session/update") return {};
    const Json& params = member_or_null(message, "params");
    if (state.acp_session) {
        const std::string* session = string_of(find_member(params, "sessionId"));
        if (!session || *session != *state.acp_session) return {};
    }
    if (state.loading) return {};
    return acp_session_update(state, member_or_null(params, "update"));
}

}  // namespace

DriverOutputs acp_turn_failed(AcpState& state, std::string message) {
    DriverOutputs out;
    out.emplace_back(Fatal{std::move(message)});
    if (state.settings_marker) {
        out.emplace_back(Acknowledged{std::move(*state.settings_marker)});
        state.settings_marker.reset();
    }
    return out;
}

DriverOutputs acp_session_update(AcpState& state, const Json& update) {
    const std::string* kind_ptr = string_of(find_member(update, "sessionUpdate"));
    if (!kind_ptr) return {};
    const std::string& kind = *kind_ptr;
    DriverOutputs out;
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        const std::string* text = string_of(find_path(update, "content.text"));
        if (!text || text->empty()) return {};
        if (kind == "agent_message_chunk") {
            state.reply_text += *text;
            out.push_back(acp_event(state, AgentEvent::AssistantChunk{*text, std::nullopt}));
        } else {
            out.push_back(acp_event(state, AgentEvent::ReasoningChunk{*text, std::nullopt}));
        }
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        const std::string id = string_or(find_member(update, "toolCallId"));
        if (kind == "tool_call" || !state.started_tools.contains(id))
            out.push_back(tool_call_started(state, id, update));
        else if (!state.finished_tools.contains(id))
            if (auto changed = tool_call_changed(state, id, update)) out.push_back(std::move(*changed));
        tool_call_finish(state, id, update, out);
    } else if (kind == "plan") {
        ++state.plan_counter;
        Json items = Json::array();
        if (const Json* entries = find_member(update, "entries"); entries && entries->is_array())
            for (const Json& entry : *entries)
                items.push_back(Json{{"text", member_or_null(entry, "content")}, {"status", member_or_null(entry, "status")}});
        out.push_back(acp_event(state, AgentEvent::ToolCall{.id = "acp-plan-" + std::to_string(state.plan_counter),
                                                            .name = "update_plan",
                                                            .arguments = Json{{"items", std::move(items)}},
                                                            .depth = 0,
                                                            .parent_id = std::nullopt}));
    } else if (kind == "usage_update") {
        if (const auto size = count_of(find_member(update, "size")); size && *size != 0)
            state.context_windows[acp_current_model(state)] = *size;
        if (const auto used = count_of(find_member(update, "used"))) return usage_outputs(state, *used);
    } else if (kind == "current_mode_update") {
        // A modes value that is no object (an agent's odd report) is replaced: the mode the
        // agent says it is in now must be known when the chat's mode is checked.
        if (!state.modes.is_object()) state.modes = Json::object();
        state.modes["currentModeId"] = member_or_null(update, "currentModeId");
    } else if (kind == "config_option_update") {
        if (const Json* options = find_member(update, "configOptions"); options && options->is_array())
            state.config_options.assign(options->begin(), options->end());
    }
    return out;
}

DriverOutputs acp_on_line(AcpState& state, std::string_view line) {
    auto parsed = parse_driver_line(trim(line));
    if (!parsed || !parsed->is_object() || parsed->empty()) return {};
    const Json& message = *parsed;
    const std::string* method = string_of(find_member(message, "method"));
    if (method && has_id(message)) return on_agent_request(state, message, *method);
    if (method) return on_notification(state, message, *method);
    if (has_id(message)) return on_response(state, message);
    return {};
}

}  // namespace brind::bridge
