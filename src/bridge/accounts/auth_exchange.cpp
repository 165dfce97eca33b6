#include "bridge/accounts/auth_exchange.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/child_groups.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/process_lines.hpp"

namespace brind::bridge {

namespace {

using AuthJson = nlohmann::json;

// How often the wait for a line looks at the process clock again.
constexpr std::chrono::milliseconds k_agent_wait_slice{100};

bool auth_id_is(const AuthJson& message, std::int64_t want) {
    auto it = message.find("id");
    if (it == message.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(want);
    return it->get<std::int64_t>() == want;
}

bool auth_has_member(const AuthJson& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && !it->is_null();
}

AuthJson auth_initialize_message() {
    return AuthJson{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", 1},
                      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                      {"clientInfo", {{"name", "brindlemarsh"}, {"version", "0.1.0"}}}}}};
}

// Takes the agent out of the slot (a cancel may have taken it already) and ends its group.
void auth_end_slot_child(AgentChildSlot& slot) {
    std::unique_ptr<process::Child> child;
    {
        std::lock_guard lock(slot.mutex);
        child = std::move(slot.child);
    }
    if (child) process::kill_process_group(*child);
}

}  // namespace

std::string acp_error_text(const AuthJson& error) {
    if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end() && it->is_string()) return it->get<std::string>();
    }
    if (error.is_string()) return error.get<std::string>();
    return json::to_compact(error);
}

void forward_agent_lines(process::UniqueFd out, runtime::Sender<std::string> lines) {
    process::LineReader reader(std::move(out));
    for (;;) {
        process::LineRead read = reader.read_line_capped(k_agent_line_cap);
        if (!read.is_line()) break;
        if (!lines.send(std::move(read.text))) break;
    }
    reader.close();
}

namespace {

// The agent of the row in ACP mode with the instance's arguments and environment, in the
// home folder, its output and input piped.
process::SpawnOptions acp_sign_in_options(const DriverSpec& row, const InstanceLaunch& launch) {
    process::SpawnOptions options = scrub_agent_env(launch.program, launch.leading_args);
    // The row's arguments put the program into ACP mode; the instance's own come after them.
    for (std::string_view arg : row.args) options.argv.emplace_back(arg);
    options.argv.insert(options.argv.end(), launch.launch_args.begin(), launch.launch_args.end());
    for (const auto& pair : launch.env) options.env_set.push_back(pair);
    const char* home = std::getenv("HOME");
    options.cwd = home && *home ? std::string(home) : std::string(".");
    options.in = process::SpawnOptions::Stdio::pipe;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    return options;
}

struct AgentPipes {
    process::UniqueFd out;
    process::UniqueFd in;
};

// Starts the agent and puts it in the slot, where a cancel can end it; its two pipes.
Result<AgentPipes> start_sign_in_agent(process::SpawnOptions options, const std::string& name, AgentChildSlot& slot) {
    auto spawned = process::spawn_bounded(std::move(options));
    if (!spawned) {
        const Error& error = spawned.error();
        const std::string cause = error.cause() ? error.cause()->long_form() : error.message();
        return fail("Could not start " + name + ": " + cause);
    }
    std::unique_ptr<process::Child> child = std::move(*spawned);
    AgentPipes pipes;
    pipes.out = child->take_stdout();
    if (!pipes.out) {
        process::kill_process_group(*child);
        return fail(std::string("no output"));
    }
    pipes.in = child->take_stdin();
    if (!pipes.in) {
        process::kill_process_group(*child);
        return fail(std::string("no input"));
    }
    std::lock_guard lock(slot.mutex);
    slot.child = std::move(child);
    return pipes;
}

// Introduces us with "initialize" (id 1), then sends `method` (id 2) and waits for its
// answer until `limit` has passed; the agent's own requests are refused meanwhile.
Result<AuthJson> exchange_sign_in(process::StdinSlot& input, runtime::Receiver<std::string>& lines,
                                  const std::string& name, std::string_view method, const AuthJson& params,
                                  std::chrono::milliseconds limit) {
    Result<AuthJson> outcome = fail(name + " stopped before it answered.");
    process::send_json_line(input, auth_initialize_message());
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + limit;
    for (bool done = false; !done;) {
        auto got = lines.recv_for(k_agent_wait_slice);
        if (got.status == runtime::RecvStatus::closed) break;
        if (got.status == runtime::RecvStatus::timeout) {
            if (clock.mono() >= deadline) {
                outcome = fail(name + " did not answer in time.");
                break;
            }
            continue;
        }
        AuthJson message = AuthJson::parse(*got.value, nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        auto method_it = message.find("method");
        if (method_it != message.end() && method_it->is_string() && auth_has_member(message, "id")) {
            process::send_json_line(input, AuthJson{{"jsonrpc", "2.0"},
                                                    {"id", message["id"]},
                                                    {"error", {{"code", -32601}, {"message", "Not supported"}}}});
        } else if (auth_id_is(message, 1)) {
            if (auth_has_member(message, "error")) {
                outcome = fail(acp_error_text(message["error"]));
                done = true;
            } else {
                process::send_json_line(input, AuthJson{{"jsonrpc", "2.0"}, {"id", 2}, {"method", std::string(method)},
                                                        {"params", params}});
            }
        } else if (auth_id_is(message, 2)) {
            if (auth_has_member(message, "error")) {
                outcome = fail(acp_error_text(message["error"]));
            } else {
                auto result = message.find("result");
                outcome = result == message.end() ? AuthJson(nullptr) : *result;
            }
            done = true;
        }
        if (!done && clock.mono() >= deadline) {
            outcome = fail(name + " did not answer in time.");
            done = true;
        }
    }
    return outcome;
}

}  // namespace

Result<AuthJson> run_acp_sign_in(const DriverSpec& row, const InstanceLaunch& launch, std::string_view method,
                                 const AuthJson& params, std::chrono::milliseconds limit, const CancelCheck& cancelled,
                                 const std::shared_ptr<AgentChildSlot>& slot) {
    if (cancelled && cancelled()) return fail(std::string(k_agent_cancelled_text));
    const std::string name(row.name);
    auto pipes = start_sign_in_agent(acp_sign_in_options(row, launch), name, *slot);
    if (!pipes) return std::unexpected(std::move(pipes.error()));
    if (cancelled && cancelled()) {
        auth_end_slot_child(*slot);
        return fail(std::string(k_agent_cancelled_text));
    }

    process::StdinSlot input(std::move(pipes->in));
    auto [sender, lines] = runtime::make_channel<std::string>();
    Result<AuthJson> outcome = fail(name + " stopped before it answered.");
    bool reading = true;
    try {
        std::thread(forward_agent_lines, std::move(pipes->out), std::move(sender)).detach();
    } catch (const std::system_error&) {
        reading = false;  // nothing can be heard from the agent: it counts as gone
    }
    if (reading) outcome = exchange_sign_in(input, lines, name, method, params, limit);
    auth_end_slot_child(*slot);
    input.close();
    lines.close();
    return outcome;
}

}  // namespace brind::bridge
