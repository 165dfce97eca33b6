#include "bridge/providers/provider_jobs.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/discovery.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

// Update locks by display text: two updates of one command run one after the other.
NamedLocks& update_locks() {
    static auto* locks = new NamedLocks;
    return *locks;
}

process::SpawnOptions updater_command(const InstanceLaunch& launch, const DriverSpec& row, const UpdateCommand& update) {
    if (update.args.empty()) {
        return scrub_agent_env("npm", {"install", "-g", std::string(*row.npm) + "@latest"});
    }
    std::vector<std::string> args = launch.leading_args;
    args.insert(args.end(), update.args.begin(), update.args.end());
    process::SpawnOptions options = scrub_agent_env(launch.program, args);
    for (const auto& pair : launch.env) options.env_set.push_back(pair);
    return options;
}

void forget_driver_statuses(std::string_view driver_id) {
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.by_instance, [&](const auto& entry) { return entry.second.status.instance.driver == driver_id; });
}

}  // namespace

// The last `count` non-blank lines of `text`, trimmed, joined by line feeds.
std::string last_output_lines(std::string_view text, std::size_t count) {
    std::vector<std::string> lines;
    for (std::string_view line : text::split(text, "\n")) {
        std::string_view t = text::trim(line);
        if (!t.empty()) lines.emplace_back(t);
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return text::join(lines, "\n");
}

Result<std::string> bridge_update_job(std::string_view agent, std::chrono::milliseconds limit) {
    InstanceLaunch launch = TRY(resolve_instance_launch(agent));
    const DriverSpec* row = find_driver_spec(launch.driver_id);
    if (!row) return fail("Unknown provider.");
    auto update = update_command(*row);
    if (!update) return fail("This provider has no updater Bridge can run.");
    auto lock = update_locks().lock_for(update->text);
    std::lock_guard updating(*lock);

    process::SpawnOptions options = updater_command(launch, *row, *update);
    options.in = process::SpawnOptions::Stdio::null;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::pipe;
    auto spawned = process::spawn(std::move(options));
    if (!spawned) return fail(spawned.error().long_form());
    std::unique_ptr<process::Child> child = std::move(*spawned);
    process::UniqueFd out = child->take_stdout();
    process::UniqueFd err = child->take_stderr();
    if (!out || !err) {
        process::kill_process_group(*child);
        return fail("no output");
    }
    auto [sender, receiver] = runtime::make_channel<std::string>();
    try {
        std::thread(process::collect_command_output, std::move(sender), std::move(out), std::move(err)).detach();
    } catch (const std::system_error& e) {
        process::kill_process_group(*child);
        return fail(e.what());
    }
    auto collected = receiver.recv_for(limit);
    if (collected.status != runtime::RecvStatus::value) {
        process::kill_process_group(*child);
        return fail(std::string(k_update_timed_out));
    }
    auto status = child->wait();
    const bool ok = status && status->success();
    forget_driver_statuses(launch.driver_id);
    std::string message = last_output_lines(*collected.value, k_update_message_lines);
    if (ok) return message;
    return fail(message.empty() ? std::string(k_update_unfinished) : message);
}

}  // namespace brind::bridge
