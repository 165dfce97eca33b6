#include "engine/engine_agent.hpp"

#include <array>
#include <vector>

#include "engine/engine_packages.hpp"
#include "engine/json_fields.hpp"
#include "platform/child_groups.hpp"
#include "platform/text.hpp"
#include "search/node_search.hpp"

namespace brind::engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ActivityRow {
    std::initializer_list<std::string_view> names;
    std::string_view icon;
    std::string_view label;
};

const std::array<ActivityRow, 13> k_activity_labels = {{
    {{"ls", "list", "list_dir"}, "\U0001F4C2", "Listing"},
    {{"read", "read_file"}, "\U0001F4D6", "Reading"},
    {{"edit", "edit_file"}, "\u270F\uFE0F", "Editing"},
    {{"write", "write_file"}, "\u270D\uFE0F", "Writing"},
    {{"glob"}, "\U0001F50E", "Searching for files"},
    {{"grep"}, "\U0001F50D", "Searching the project"},
    {{"bash", "shell", "powershell", "run_command"}, "\u2699\uFE0F", "Running a command"},
    {{"fetch", "fetch_url", "read_url"}, "\U0001F4D6", "Reading a page"},
    {{"websearch", "web_search"}, "\U0001F50D", "Searching the web"},
    {{"task", "agent", "subagent", "spawn_agent"}, "\U0001F680", "Delegating to a subagent"},
    {{"todo", "todos", "todo_write"}, "\U0001F9F0", "Planning"},
    {{"ask_user", "ask_question", "ask_user_question"}, "\U0001F4AC", "Asking you"},
    {{"take_screenshot"}, "\U0001F4F8", "Taking a screenshot"},
}};
constexpr std::string_view k_other_icon = "\U0001F527";
constexpr std::string_view k_other_label = "Working";
constexpr std::array<std::string_view, 7> k_detail_fields = {"path", "command", "pattern", "query",
                                                            "url",  "description", "prompt"};

using detail::string_member;

struct RunState {
    std::string text_buffer;
    std::vector<std::string> notes;
    std::string final_answer;
    StartedTools started;
};

void push_engine_note(RunState& state, const LineObserver& observer, std::string line) {
    if (observer && *observer) (*observer)("stdout", line);
    state.notes.push_back(std::move(line));
}

void flush_engine_text(RunState& state, const LineObserver& observer, std::string_view block) {
    for (std::string_view piece : text::split(block, "\n")) {
        piece = text::trim_end(piece);
        if (piece.empty()) continue;
        push_engine_note(state, observer, std::string(piece));
    }
}

std::string build_engine_output(const RunState& state) {
    if (!text::trim(state.final_answer).empty()) return state.final_answer;
    return text::join(state.notes, "\n");
}

void send_event(const EngineAgentRequest& request, DelegateEvent event) {
    if (request.event_observer) request.event_observer(event);
}

enum class Step { go_on, settled };

// One event of the engine; an error is a failed write of a dialog answer.
Result<Step> handle_event(const EngineAgentRequest& request, RunState& state, int engine_stdin, const json& event) {
    const auto type = string_member(event, "type");
    if (!type) return Step::go_on;
    const LineObserver& lines = request.line_observer;
    if (*type == "message_update") {
        const auto inner = event.find("assistantMessageEvent");
        if (inner == event.end() || !inner->is_object()) return Step::go_on;
        const auto inner_type = string_member(*inner, "type");
        if (inner_type == "text_delta") {
            const std::string delta = string_member(*inner, "delta").value_or("");
            state.text_buffer += delta;
            send_event(request, DelegateEvent{DelegateEvent::Text{delta}});
        } else if (inner_type == "text_end") {
            const std::string block = string_member(*inner, "content").value_or(state.text_buffer);
            state.text_buffer.clear();
            flush_engine_text(state, lines, block);
        }
    } else if (*type == "message_end") {
        if (!state.text_buffer.empty()) {
            flush_engine_text(state, lines, state.text_buffer);
            state.text_buffer.clear();
        }
    } else if (*type == "agent_end") {
        if (auto retry = event.find("willRetry"); retry != event.end() && *retry == true) return Step::go_on;
        std::string answer = agent_end_answer(event);
        if (!text::trim(answer).empty()) state.final_answer = std::move(answer);
    } else if (*type == "agent_settled") {
        return Step::settled;
    } else if (*type == "extension_error") {
        const auto field = event.contains("error") ? event.find("error") : event.find("message");
        const std::string what =
            field != event.end() && field->is_string() ? field->get<std::string>() : "an extension failed";
        push_engine_note(state, lines, "extension error: " + what);
    } else if (*type == "tool_execution_start") {
        const std::string name = string_member(event, "toolName").value_or("tool");
        const std::string id = string_member(event, "toolCallId").value_or("");
        const json input = event.contains("args") ? event["args"] : json(nullptr);
        state.started[id] = {name, input};
        push_engine_note(state, lines, engine_activity_note(name, input));
        send_event(request, DelegateEvent{DelegateEvent::ToolStart{id, name, input}});
    } else if (*type == "tool_execution_end") {
        const std::string id = string_member(event, "toolCallId").value_or("");
        auto entry = take_started_tool(state.started, id).value_or(std::pair{std::string("tool"), json(nullptr)});
        const bool failed = event.contains("isError") && event["isError"] == true;
        send_event(request, DelegateEvent{DelegateEvent::ToolEnd{id, entry.first, entry.second, !failed}});
    } else if (*type == "extension_ui_request") {
        const auto method = string_member(event, "method");
        if (method == "notify") {
            if (auto message = string_member(event, "message"); message && !text::trim(*message).empty())
                push_engine_note(state, lines, "\u00B7 " + *message);
        } else if (method && text::is_one_of(*method, {"input", "confirm", "select", "editor"})) {
            DialogRun dialog{engine_stdin, request.stop, request.session_id, request.emit};
            TRY(answer_engine_dialog(dialog, event));
        }
    }
    return Step::go_on;
}

Result<void> check_model(const std::optional<std::string>& model) {
    if (!model) return {};
    const std::string_view m = text::trim(*model);
    if (m.empty()) return {};
    bool spaced = false;
    for (std::size_t i = 0; i < m.size();) {
        const auto c = text::decode_char(m, i);
        if (text::is_unicode_space(c.value)) spaced = true;
        i += c.len ? c.len : 1;
    }
    if (m.starts_with('-') || spaced) return fail("the model name " + std::string(m) + " is not valid");
    return {};
}

}  // namespace

std::string engine_task_text(std::string_view prompt) {
    return std::string(k_engine_language_rule) + " " + std::string(k_engine_program_search_rule) + "\n\n" +
           std::string(prompt);
}

std::string engine_activity_note(std::string_view tool_name, const json& input) {
    const std::string key = text::ascii_lower(tool_name);
    std::string_view icon = k_other_icon, label = k_other_label;
    for (const auto& row : k_activity_labels)
        if (text::is_one_of(key, row.names)) {
            icon = row.icon;
            label = row.label;
            break;
        }
    std::string detail;
    for (auto field : k_detail_fields)
        if (auto value = string_member(input, field)) {
            std::string_view first = *value;
            if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
            if (first.ends_with('\r')) first.remove_suffix(1);
            detail = std::string(text::trim(first));
            break;
        }
    std::string note = std::string(icon) + " " + std::string(label);
    if (detail.empty()) return note;
    if (text::char_count(detail) > k_note_detail_chars)
        detail = std::string(text::take_chars(detail, k_note_detail_chars)) + "\u2026";
    return note + " " + detail;
}

namespace {

std::vector<std::string> engine_arguments(const EngineAgentRequest& request) {
    std::vector<std::string> args = {"--mode", "rpc", "--no-session", "--approve"};
    if (request.model && !text::trim(*request.model).empty()) {
        args.emplace_back("--model");
        args.emplace_back(text::trim(*request.model));
    }
    return args;
}

struct EnginePipes {
    process::UniqueFd in, out, err;
};

Result<EnginePipes> take_engine_pipes(process::Child& child) {
    EnginePipes pipes;
    pipes.in = child.take_stdin();
    if (!pipes.in) return fail("engine stdin");
    pipes.out = child.take_stdout();
    if (!pipes.out) return fail("engine stdout");
    pipes.err = child.take_stderr();
    if (!pipes.err) return fail("engine stderr");
    return pipes;
}

// Handles the engine's events until its output ends or it settles the prompt (true); a stop or
// the time limit ends its process group. A failed event closes its input.
Result<bool> follow_engine_events(const EngineAgentRequest& request, const EngineAgentOptions& options,
                                  process::Child& child, process::UniqueFd& in, JsonChildStreams& streams,
                                  RunState& state) {
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
    LingeringOutput lingering(options.reader_grace);
    for (;;) {
        if (request.stop && request.stop->raised()) {
            process::kill_process_group(child);
            return fail(std::string(k_cancelled));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            process::kill_process_group(child);
            return fail("the engine timed out after " + std::to_string(limit_secs) + "s");
        }
        auto next = streams.values.recv_for(k_poll);
        if (next.status == runtime::RecvStatus::timeout) {
            lingering.end_if_lingering(child);
            continue;
        }
        if (next.status == runtime::RecvStatus::closed) return false;
        auto step = handle_event(request, state, in.get(), *next.value);
        if (!step) {
            in.reset();
            return fail(std::move(step.error()));
        }
        if (*step == Step::settled) return true;
    }
}

}  // namespace

Result<EngineOutput> run_engine_agent(const EngineAgentRequest& request, const EngineAgentOptions& options) {
    if (text::trim(request.prompt).empty()) return fail("pi_run requires a prompt");
    TRY(check_model(request.model));
    TRY(ensure_default_engine_packages(request.folder, request.stop));
    turn_off_web_access_workflow();
    const auto found = search::find_engine_binary();
    if (!found) return fail(std::string(k_engine_not_found));
    const EngineLaunch launch = find_engine_cli_script(*found);

    process::SpawnOptions spawn = launch_options(launch, engine_arguments(request), request.folder);
    spawn.in = process::SpawnOptions::Stdio::pipe;
    auto started = process::spawn_bounded(std::move(spawn));
    if (!started) return fail(format_engine_start_error(launch.program, started.error()));
    process::Child& child = **started;
    auto pipes = take_engine_pipes(child);
    if (!pipes) return fail(std::move(pipes.error()));
    process::UniqueFd in = std::move(pipes->in);

    TRY(send_engine_rpc(in.get(), json{{"id", "req-prompt"}, {"type", "prompt"},
                                       {"message", engine_task_text(request.prompt)}}));
    JsonChildStreams streams =
        start_json_child_readers("engine", std::move(pipes->out), std::move(pipes->err), request.line_observer);

    RunState state;
    auto settled = follow_engine_events(request, options, child, in, streams, state);
    if (!settled) return fail(std::move(settled.error()));

    in.reset();
    const process::ExitStatus status =
        finish_json_child(child, request.stop, streams, options.exit_wait, options.reader_grace);
    EngineOutput result;
    result.output = std::string(text::take_chars(build_engine_output(state), k_output_chars));
    result.code = exit_code_of(status);
    result.success = *settled || status.success();
    return result;
}

}  // namespace brind::engine
