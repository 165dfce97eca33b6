#include "bridge/accounts/auth_flows.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/accounts/auth_children.hpp"
#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/turn_driver.hpp"
#include "jobs/utf8_carry.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

using FlowJson = nlohmann::json;

// How long the end waits for the output once the group of a lingering terminal is killed.
constexpr std::chrono::milliseconds k_auth_kill_drain{1'000};
// The pastes a flow remembers for masking: the newest ones.
constexpr std::size_t k_auth_remembered_pastes = 32;

// What a terminal flow's output thread and its end share. Once `closed` is set no data event
// goes out any more, so the end event is always the last.
struct FlowOutput {
    std::mutex mutex;
    std::condition_variable drained;
    std::string tail;  // the last k_auth_tail_bytes of the decoded output
    // The instance's configured secrets, then what the user typed or pasted that is long
    // enough to mask (the newest of them).
    std::vector<std::string> pastes;
    std::size_t configured = 0;
    // The page's inputs, written one after the other in the order they were queued.
    std::condition_variable input_turn;
    std::uint64_t inputs_queued = 0, inputs_done = 0;
    bool closed = false;
    bool done = false;  // the output thread has finished
};

struct SignInFlow {
    std::string instance;
    std::shared_ptr<pty::Writer> writer;
    std::shared_ptr<const pty::Master> master;
    std::shared_ptr<process::Child> killer;  // kills the terminal's child from any thread
    std::shared_ptr<AgentChildSlot> child;
    std::shared_ptr<FlowOutput> output;
};

struct FlowRegistry {
    std::mutex mutex;
    std::map<std::uint32_t, SignInFlow> flows;
};

struct CancelMarks {
    std::mutex mutex;
    std::set<std::uint32_t> flows;
};

// Immortal: detached flow threads may still reach them while the program exits.
FlowRegistry& sign_in_flows() {
    static auto* registry = new FlowRegistry;
    return *registry;
}

CancelMarks& cancelled_flows() {
    static auto* marks = new CancelMarks;
    return *marks;
}

std::atomic<std::uint32_t> next_flow_id{1};

bool is_marked_cancelled(std::uint32_t flow) {
    CancelMarks& marks = cancelled_flows();
    std::lock_guard lock(marks.mutex);
    return marks.flows.contains(flow);
}

void auth_remove_flow(std::uint32_t flow) {
    SignInFlow dropped;
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        auto it = registry.flows.find(flow);
        if (it == registry.flows.end()) return;
        dropped = std::move(it->second);
        registry.flows.erase(it);
    }
    // Closing the master and releasing the writer happen here, outside the lock.
}

void emit_auth_end(const BridgeEventPost& post, std::uint32_t flow, const std::string& instance, bool ok,
                   std::string message) {
    {
        CancelMarks& marks = cancelled_flows();
        std::lock_guard lock(marks.mutex);
        if (marks.flows.erase(flow) > 0) message = std::string(k_auth_cancelled_text);
    }
    if (message == k_auth_cancelled_text) ok = false;
    {
        StatusCache& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance.erase(instance);
    }
    if (!post) return;
    try {
        post(std::string(k_auth_end_event), FlowJson{{"flow", flow}, {"instance", instance}, {"ok", ok}, {"message", message}});
    } catch (...) {
        // A failed emit is not the flow's concern.
    }
}

void auth_append_tail(std::string& tail, std::string_view text) {
    tail.append(text);
    if (tail.size() > k_auth_tail_bytes) tail = utf8_tail(tail, k_auth_tail_bytes);
}

void emit_auth_data(const BridgeEventPost& post, pty::Reader reader, const std::shared_ptr<FlowOutput>& output,
                    std::uint32_t flow) {
    jobs::Utf8Carry carry;
    std::vector<char> buffer(k_auth_read_bytes);
    for (;;) {
        const std::size_t n = reader.read(buffer);
        if (n == 0) break;
        std::string text = carry.take(std::string_view(buffer.data(), n));
        std::lock_guard lock(output->mutex);
        if (output->closed) break;
        auth_append_tail(output->tail, text);
        // Sent under the output's lock, so the end (which closes it under the same lock)
        // always comes after the last data event.
        if (post) {
            try {
                post(std::string(k_auth_data_event), FlowJson{{"flow", flow}, {"data", std::move(text)}});
            } catch (...) {
            }
        }
    }
    std::lock_guard lock(output->mutex);
    output->done = true;
    output->drained.notify_all();
}

std::size_t auth_char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What the end message masks: the configured secrets, and each paste long enough to be a key,
// as it was sent and without the line end that submitted it.
std::vector<std::string> masked_texts(const FlowOutput& output) {
    std::vector<std::string> out(output.pastes.begin(), output.pastes.begin() + output.configured);
    for (std::size_t i = output.configured; i < output.pastes.size(); ++i)
        for (std::string_view form : {std::string_view(output.pastes[i]), text::trim(output.pastes[i])})
            if (auth_char_count(form) >= k_auth_masked_paste_chars) out.emplace_back(form);
    // The longer first, so that a paste is masked whole before its trimmed form is looked for.
    std::ranges::stable_sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

void wait_sign_in_terminal(BridgeEventPost post, std::string instance, std::shared_ptr<process::Child> child,
                           std::shared_ptr<FlowOutput> output, std::uint32_t flow) {
    const std::optional<process::ExitStatus> status =
        process::wait_exit_unreaped(*child, std::chrono::steady_clock::time_point::max());
    const bool success = status && status->success();
    runtime::clock().sleep_for(k_auth_exit_linger, nullptr);
    auth_remove_flow(flow);
    {
        std::unique_lock lock(output->mutex);
        if (!output->drained.wait_for(lock, k_auth_end_bound, [&] { return output->done; })) {
            // Something the command left behind holds the terminal: it goes with the group.
            lock.unlock();
            child->kill_group();
            lock.lock();
            output->drained.wait_for(lock, k_auth_kill_drain, [&] { return output->done; });
        }
        output->closed = true;
    }
    std::string message(k_auth_signed_in_text);
    if (!success) {
        std::lock_guard lock(output->mutex);
        const std::string cleaned = mask_secrets(clean_tail_lines(output->tail, k_auth_end_lines), masked_texts(*output));
        message = std::string(k_auth_failed_text);
        if (!cleaned.empty()) message += "\n" + cleaned;
    }
    emit_auth_end(post, flow, instance, success, std::move(message));
    (void)child->wait();
}

}  // namespace

pty::Size clamp_sign_in_size(std::uint16_t cols, std::uint16_t rows) {
    return pty::Size{std::clamp(rows, k_auth_min_rows, k_auth_max_rows), std::clamp(cols, k_auth_min_cols, k_auth_max_cols)};
}

Result<std::uint32_t> start_terminal_sign_in_flow(BridgeEventPost post, std::string_view instance_id,
                                                  const pty::Command& command, std::uint16_t cols, std::uint16_t rows,
                                                  std::vector<std::string> masked) {
    auto opened = pty::Pty::open(clamp_sign_in_size(cols, rows));
    if (!opened) return fail(opened.error().long_form());
    auto spawned = opened->spawn(command);
    opened->release_slave();
    if (!spawned) return fail(std::string(k_auth_start_failed_text) + spawned.error().long_form());
    std::shared_ptr<process::Child> child = std::move(*spawned);
    auto reader = opened->clone_reader();
    if (!reader) {
        process::kill_process_group(*child);
        return fail(reader.error().long_form());
    }
    auto master = opened->master();
    auto output = std::make_shared<FlowOutput>();
    output->pastes = std::move(masked);
    output->configured = output->pastes.size();
    const std::uint32_t flow = next_flow_id.fetch_add(1);
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        registry.flows[flow] = SignInFlow{std::string(instance_id), std::make_shared<pty::Writer>(master), master, child,
                                          nullptr, output};
    }
    try {
        auto shared_reader = std::make_shared<pty::Reader>(std::move(*reader));
        std::thread([post, shared_reader, output, flow] { emit_auth_data(post, std::move(*shared_reader), output, flow); })
            .detach();
    } catch (const std::system_error& e) {
        auth_remove_flow(flow);
        process::kill_process_group(*child);
        return fail(std::string(k_auth_start_failed_text) + e.what());
    }
    try {
        std::thread(wait_sign_in_terminal, post, std::string(instance_id), child, output, flow).detach();
    } catch (const std::system_error&) {
        // Without a waiter the flow ends here: its child goes and the end is reported now.
        auth_remove_flow(flow);
        process::kill_process_group(*child);
        {
            std::lock_guard lock(output->mutex);
            output->closed = true;
        }
        emit_auth_end(post, flow, std::string(instance_id), false, std::string(k_auth_failed_text));
    }
    return flow;
}

std::uint32_t start_agent_sign_in_flow(BridgeEventPost post, std::string_view instance_id, const DriverSpec& row,
                                       const InstanceLaunch& launch, std::string_view method_id,
                                       std::chrono::milliseconds limit) {
    const std::uint32_t flow = next_flow_id.fetch_add(1);
    auto slot = std::make_shared<AgentChildSlot>();
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        registry.flows[flow] = SignInFlow{std::string(instance_id), nullptr, nullptr, nullptr, slot, nullptr};
    }
    auto run = [post, launch, method = std::string(method_id), instance = std::string(instance_id), row, slot, flow,
                limit] {
        const FlowJson params{{"methodId", method}};
        auto answer = run_acp_sign_in(row, launch, "authenticate", params, limit,
                                      [flow] { return is_marked_cancelled(flow); }, slot);
        auth_remove_flow(flow);
        if (answer) emit_auth_end(post, flow, instance, true, std::string(k_auth_signed_in_text));
        else emit_auth_end(post, flow, instance, false, std::string(row.name) + " sign-in failed: " + answer.error().message());
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error& e) {
        auth_remove_flow(flow);
        emit_auth_end(post, flow, std::string(instance_id), false, std::string(row.name) + " sign-in failed: " + e.what());
    }
    return flow;
}

struct SignInInput::Turn {
    std::shared_ptr<pty::Writer> writer;
    std::shared_ptr<FlowOutput> output;
    std::string data;
    std::uint64_t place = 0;
    bool passed = false;

    void pass() {
        if (passed || !output) return;
        passed = true;
        std::lock_guard lock(output->mutex);
        output->inputs_done = std::max(output->inputs_done, place + 1);
        output->input_turn.notify_all();
    }
    ~Turn() { pass(); }
};

Result<SignInInput> queue_sign_in_flow_input(std::uint32_t flow, std::string data) {
    if (data.size() > k_auth_paste_limit) return fail(std::string(k_auth_paste_too_large_text));
    auto turn = std::make_shared<SignInInput::Turn>();
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        auto it = registry.flows.find(flow);
        if (it == registry.flows.end() || !it->second.writer || !it->second.output)
            return fail(std::string(k_auth_terminal_gone_text));
        turn->writer = it->second.writer;
        turn->output = it->second.output;
    }
    FlowOutput& output = *turn->output;
    std::lock_guard lock(output.mutex);
    turn->place = output.inputs_queued++;
    if (auth_char_count(text::trim(data)) >= k_auth_masked_paste_chars) {
        output.pastes.push_back(data);
        if (output.pastes.size() > k_auth_remembered_pastes) output.pastes.erase(output.pastes.begin() + output.configured);
    }
    turn->data = std::move(data);
    return SignInInput(std::move(turn));
}

Result<void> SignInInput::write() {
    Turn& turn = *turn_;
    {
        std::unique_lock lock(turn.output->mutex);
        turn.output->input_turn.wait(lock, [&] { return turn.output->inputs_done >= turn.place; });
    }
    auto written = turn.writer->write_all(turn.data, k_auth_write_patience, k_auth_not_reading_text);
    turn.pass();
    return written;
}

Result<void> sign_in_flow_input(std::uint32_t flow, std::string_view data) {
    SignInInput input = TRY(queue_sign_in_flow_input(flow, std::string(data)));
    return input.write();
}

Result<void> sign_in_flow_resize(std::uint32_t flow, std::uint16_t cols, std::uint16_t rows) {
    FlowRegistry& registry = sign_in_flows();
    std::lock_guard lock(registry.mutex);
    auto it = registry.flows.find(flow);
    if (it == registry.flows.end() || !it->second.master) return fail(std::string(k_auth_terminal_gone_text));
    auto resized = it->second.master->resize(clamp_sign_in_size(cols, rows));
    if (!resized) return fail(resized.error().long_form());
    return {};
}

void end_sign_in_flow(std::uint32_t flow) {
    std::shared_ptr<process::Child> killer;
    std::unique_ptr<process::Child> agent;
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        auto it = registry.flows.find(flow);
        // Only a flow that runs is marked: its end, which comes after it leaves the registry,
        // takes the mark away again, so no mark outlives its flow.
        if (it == registry.flows.end()) return;
        {
            CancelMarks& marks = cancelled_flows();
            std::lock_guard marks_lock(marks.mutex);
            marks.flows.insert(flow);
        }
        killer = std::move(it->second.killer);
        if (it->second.child) {
            std::lock_guard slot_lock(it->second.child->mutex);
            agent = std::move(it->second.child->child);
        }
    }
    if (killer) killer->kill_group();
    if (agent) process::kill_process_group(*agent);
}

void end_instance_sign_in_flows(std::string_view instance_id) {
    std::vector<std::uint32_t> ids;
    {
        FlowRegistry& registry = sign_in_flows();
        std::lock_guard lock(registry.mutex);
        for (const auto& [id, entry] : registry.flows)
            if (entry.instance == instance_id) ids.push_back(id);
    }
    for (std::uint32_t id : ids) end_sign_in_flow(id);
}

bool sign_in_flow_registered(std::uint32_t flow) {
    FlowRegistry& registry = sign_in_flows();
    std::lock_guard lock(registry.mutex);
    return registry.flows.contains(flow);
}

bool sign_in_flow_marked_cancelled(std::uint32_t flow) { return is_marked_cancelled(flow); }

}  // namespace brind::bridge
