#include "bridge/session/session_start.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bridge/session/helper_server.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/output_relay.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/child_groups.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::bridge {
namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<std::string> home_from_env(std::string_view name, const EnvPairs& env) {
    for (const auto& [n, v] : env)
        if (text::equals_ci(n, name) && !blank(v)) return v;
    const char* own = std::getenv(std::string(name).c_str());
    if (own && text::is_valid_utf8(own) && !blank(own)) return std::string(own);
    return std::nullopt;
}

std::optional<std::string> home_from_flag(std::string_view flag, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag && !blank(args[i + 1])) return args[i + 1];
    const std::string prefix = std::string(flag) + "=";
    for (const auto& arg : args) {
        if (!arg.starts_with(prefix)) continue;
        std::string rest = arg.substr(prefix.size());
        if (blank(rest)) return std::nullopt;
        return rest;
    }
    return std::nullopt;
}

std::string spawn_error_text(const Error& error) {
    const Error* inner = &error;
    while (inner->cause()) inner = inner->cause();
    return inner->message();
}

}  // namespace

std::vector<std::string> session_arguments(const BridgeLaunch& launch, const std::vector<std::string>& driver_args,
                                           const HelperAttachment* helper) {
    std::vector<std::string> out;
    auto append = [&out](const std::vector<std::string>& more) { out.insert(out.end(), more.begin(), more.end()); };
    if (launch.driver_id == "claude") {
        append(launch.launch_args);
        append(driver_args);
        if (helper) append(helper->suffix);
    } else {
        if (helper) append(helper->prefix);
        append(driver_args);
        append(launch.launch_args);
    }
    return out;
}

std::optional<std::string> agent_home_of(const DriverSpec* row, const BridgeLaunch& launch) {
    if (!row) return std::nullopt;
    std::optional<std::string> found;
    if (row->home_env) found = home_from_env(*row->home_env, launch.env);
    if (!found && row->home_flag) found = home_from_flag(*row->home_flag, launch.launch_args);
    if (!found && !row->home_default.empty()) found = std::string(row->home_default);
    if (!found) return std::nullopt;
    return claude_project_key(expand_tilde_home(*found));
}

Result<BridgeSession> start_bridge_session(SessionStart start) {
    const auto helper = attach_helper(start.launch.driver_id, start.chat_id);
    std::vector<std::string> driver_args =
        start.driver->launch_args(start.resume_id, start.launch.mode, start.settings);
    std::vector<std::string> args = start.launch.leading_args;
    // The program's model client reads its key from the environment; the shells it runs get
    // neither that key, nor the instance's secrets, nor the helper server's token.
    std::vector<std::string> withheld = tools::provider_key_variables();
    withheld.emplace_back(k_helper_token_env);
    for (const auto& [name, value] : start.launch.env)
        if (std::ranges::find(start.secrets, value) != start.secrets.end() &&
            std::ranges::find(withheld, name) == withheld.end())
            withheld.push_back(name);
    for (auto& arg : shell_env_exclusion_args(start.launch.driver_id, withheld)) args.push_back(std::move(arg));
    for (auto& arg : session_arguments(start.launch, driver_args, helper ? &*helper : nullptr))
        args.push_back(std::move(arg));

    process::SpawnOptions options = scrub_agent_env(start.launch.program.string(), args);
    for (const auto& pair : start.launch.env) options.env_set.push_back(pair);
    if (auto pair = asking_config_pair(start.launch.driver_id, start.launch.mode, start.launch.env))
        options.env_set.push_back(std::move(*pair));
    if (helper)
        for (const auto& pair : helper->env) options.env_set.push_back(pair);
    options.cwd = start.launch.working_folder.string();
    options.in = options.out = options.err = process::SpawnOptions::Stdio::pipe;
    options.end_at_exit = true;
    auto spawned = process::spawn_bounded(std::move(options));
    if (!spawned) return fail(spawn_error_text(spawned.error()));
    std::shared_ptr<process::Child> child = std::move(*spawned);

    std::optional<std::string> agent_home = agent_home_of(find_driver_spec(start.launch.driver_id), start.launch);
    BridgeSession session = new_bridge_session(std::move(start.launch), std::move(start.driver),
                                               std::move(start.settings), std::move(start.resume_id));
    session.agent_home = std::move(agent_home);
    session.secrets = std::make_shared<const std::vector<std::string>>(std::move(start.secrets));
    session.stdin = std::make_shared<process::StdinSlot>(child->take_stdin());
    process::UniqueFd out = child->take_stdout();
    process::UniqueFd err = child->take_stderr();
    session.child->value = child;

    auto [stderr_sender, stderr_done] = runtime::make_channel<bool>();
    auto [relay_sender, relay_done] = runtime::make_channel<bool>();
    const auto grace = start.services ? start.services->waits.output_end_grace : k_output_end_grace;
    try {
        std::thread(relay_bridge_stderr, std::move(err), session.stderr_tail, std::move(stderr_sender)).detach();
        std::thread(watch_bridge_child_exit, child, std::move(relay_done), grace).detach();
        RelayInputs inputs{session, start.chat_id, start.sink, start.services, std::move(stderr_done),
                           std::move(relay_sender)};
        std::thread(relay_bridge_output, std::move(inputs), std::move(out)).detach();
    } catch (const std::system_error& e) {
        kill_bridge_child(session);
        return fail(std::string("a reader thread could not start: ") + e.what());
    }
    return session;
}

}  // namespace brind::bridge
