#include "bridge/session/output_relay.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "bridge/session/live_usage.hpp"
#include "platform/clock.hpp"
#include "platform/process_lines.hpp"
#include "platform/temp_files.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

constexpr std::size_t k_confirm_id_digits = 32;
constexpr std::array<std::string_view, 6> k_target_keys{"file_path", "command", "url", "query", "path", "message"};

void send_outcome(const BridgeSession& session, TurnOutcome outcome) {
    std::optional<runtime::Sender<TurnOutcome>> sender;
    {
        std::lock_guard lock(session.turn_sender->mutex);
        if (outcome.kind == TurnOutcome::Kind::ended && session.output_ended) session.output_ended->store(true);
        sender.swap(session.turn_sender->value);
    }
    if (sender) sender->send(std::move(outcome));
}

void emit(const BridgeEventSink& sink, agent::AgentEvent event) {
    if (sink && *sink) (*sink)(std::move(event));
}

void deny(const BridgeSession& session, const PermissionRequest& request) {
    nlohmann::json line;
    {
        std::lock_guard lock(session.driver->mutex);
        line = session.driver->value->answer(request.request_id, false, request.input);
    }
    process::send_json_line(*session.stdin, line);
}

// Stores the question under an id of our own, which is all the page ever sees of it, so an
// answer can reach only the session that asked.
void present(const RelayInputs& in, const PermissionRequest& request) {
    const std::string confirm_id = files::random_hex(k_confirm_id_digits);
    {
        std::lock_guard lock(in.session.pending->mutex);
        auto& pending = in.session.pending->value;
        // A driver that asks again under the same id replaces its earlier question.
        std::erase_if(pending, [&](const auto& entry) { return entry.second.request_id == request.request_id; });
        pending[confirm_id] = PendingRequest{request.request_id, request.input};
    }
    emit(in.sink, agent::AgentEvent{in.chat_id, agent::AgentEvent::Confirm{
                                                    .id = confirm_id,
                                                    .tool = request.tool,
                                                    .title = confirm_title(request.tool, request.input,
                                                                           in.session.launch.working_folder),
                                                    .target = confirm_target(request.input),
                                                    .remember = false,
                                                    .full = confirm_full_target(request.input),
                                                }});
}

void carry_out(const RelayInputs& in, DriverOutput& output, bool forward) {
    const BridgeSession& s = in.session;
    if (auto* event = std::get_if<agent::AgentEvent>(&output)) {
        if (forward) emit(in.sink, std::move(*event));
    } else if (auto* request = std::get_if<PermissionRequest>(&output)) {
        if (forward)
            present(in, *request);
        else
            deny(s, *request);
    } else if (auto* window = std::get_if<ContextWindow>(&output)) {
        if (in.services && in.services->window_hook) in.services->window_hook(window->model, window->window);
    } else if (auto* usage = std::get_if<RateLimits>(&output)) {
        if (in.services) report_live_usage(*in.services, s.launch, usage->payload);
    } else if (std::holds_alternative<TurnDone>(output)) {
        send_outcome(s, {TurnOutcome::Kind::done, {}});
    } else if (auto* ack = std::get_if<Acknowledged>(&output)) {
        s.replies->insert(ack->id);
    } else if (auto* send = std::get_if<Send>(&output)) {
        process::send_json_line(*s.stdin, send->message);
    } else if (auto* fatal = std::get_if<Fatal>(&output)) {
        s.replies->wake_all();
        send_outcome(s, {TurnOutcome::Kind::failed, fatal->message});
    }
    // A model list is the probe's business, not a turn's.
}

// The child's output has ended: it gets the grace to exit and to close its error stream,
// then its whole group is killed (also reaching what it left behind) and it is reaped.
void wind_up(RelayInputs& in) {
    in.session.stdin->close();
    std::shared_ptr<process::Child> child;
    {
        std::lock_guard lock(in.session.child->mutex);
        child.swap(in.session.child->value);
    }
    const auto grace = in.services ? in.services->waits.output_end_grace : k_output_end_grace;
    const auto until = std::chrono::steady_clock::now() + grace;
    if (child) process::wait_exit_unreaped(*child, until);
    bool stderr_closed = in.stderr_done.recv_until(until).status == runtime::RecvStatus::closed;
    if (child) process::kill_process_group(*child);
    if (!stderr_closed)
        stderr_closed = in.stderr_done.recv_for(grace).status == runtime::RecvStatus::closed;
    (void)stderr_closed;  // a stranger holding the pipe open no longer delays the turn
}

}  // namespace

void relay_bridge_output(RelayInputs inputs, process::UniqueFd out) {
    process::LineReader reader(std::move(out));
    const BridgeSession& s = inputs.session;
    for (;;) {
        process::LineRead read = reader.read_line_capped(process::k_json_line_cap);
        if (!read.is_line()) break;
        DriverOutputs outputs;
        std::optional<std::string> session_id;
        {
            std::lock_guard lock(s.driver->mutex);
            outputs = s.driver->value->on_line(read.text);
            session_id = s.driver->value->session_id();
        }
        {
            std::lock_guard lock(s.agent_session_id->mutex);
            s.agent_session_id->value = std::move(session_id);
        }
        const bool forward = s.running->load() && !s.stop->load();
        for (auto& output : outputs) carry_out(inputs, output, forward);
    }
    reader.close();
    wind_up(inputs);
    inputs.relay_done.reset();
    send_outcome(s, {TurnOutcome::Kind::ended, {}});
}

void watch_bridge_child_exit(std::shared_ptr<process::Child> child, runtime::Receiver<bool> relay_done,
                             std::chrono::milliseconds grace) {
    constexpr std::chrono::seconds k_exit_check{30};
    while (!process::wait_exit_unreaped(*child, std::chrono::steady_clock::now() + k_exit_check)) {
        if (relay_done.try_recv().status == runtime::RecvStatus::closed) return;
    }
    if (relay_done.recv_for(grace).status == runtime::RecvStatus::closed) return;
    child->kill_group();
}

void relay_bridge_stderr(process::UniqueFd err, std::shared_ptr<Guarded<std::vector<std::string>>> tail,
                         runtime::Sender<bool> done) {
    process::LineReader reader(std::move(err));
    for (;;) {
        process::LineRead read = reader.read_line_capped(k_stderr_line_cap);
        if (!read.is_line()) break;
        std::lock_guard lock(tail->mutex);
        tail->value.push_back(std::move(read.text));
        if (tail->value.size() > k_stderr_tail_lines) tail->value.erase(tail->value.begin());
    }
    reader.close();
    done.reset();
}

std::string confirm_title(std::string_view tool) {
    if (text::is_one_of(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit"})) return "Edit a file";
    if (tool == "Bash" || tool == "PowerShell") return "Run a command";
    if (tool == "WebFetch" || tool == "WebSearch") return "Use the web";
    return "Use " + std::string(tool);
}

std::string confirm_title(std::string_view tool, const nlohmann::json& input, const std::filesystem::path& folder) {
    if (tool == "Write" && input.is_object()) {
        auto it = input.find("file_path");
        if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            const std::filesystem::path path = folder / it->get<std::string>();
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return "Create a file";
        }
    }
    return confirm_title(tool);
}

std::string confirm_full_target(const nlohmann::json& input) {
    if (!input.is_object()) return {};
    for (std::string_view key : k_target_keys) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string confirm_target(const nlohmann::json& input) {
    const std::string whole = confirm_full_target(input);
    if (text::char_count(whole) <= k_confirm_target_chars) return whole;
    std::string out(text::take_chars(whole, k_confirm_target_chars));
    out += "\u2026";
    return out;
}

}  // namespace brind::bridge
