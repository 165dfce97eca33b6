#include "bridge/programs/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "bridge/programs/registry.hpp"
#include "platform/channel.hpp"
#include "platform/child_env.hpp"
#include "platform/files.hpp"
#include "platform/process_lines.hpp"
#include "platform/process_search.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::bridge {

namespace fs = std::filesystem;

namespace {

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_any(std::string_view lower, std::initializer_list<std::string_view> endings) {
    return std::ranges::any_of(endings, [&](std::string_view e) { return lower.ends_with(e); });
}

bool is_shim_name(std::string_view name) { return ends_with_any(text::ascii_lower(name), {".cmd", ".bat"}); }

std::optional<ProgramChoice> search_program(std::string_view name) {
    return find_in_program_dirs(agent_program_dirs(), name);
}

// A path the user named: it must be a regular file; shims are followed; anything else must
// be one we may run, so that a missing or unusable program reads as not installed instead
// of failing at start.
std::optional<ProgramChoice> resolve_named_path(const std::string& path) {
    if (!regular_file_at(path)) return std::nullopt;
    const std::string lower = text::ascii_lower(path);
    if (lower.size() >= 4) {
        if (lower.ends_with(".ps1")) return std::nullopt;
        if (ends_with_any(lower, {".cmd", ".bat"})) return resolve_cmd_shim(path);
    }
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return ProgramChoice{path, {}};
}

std::optional<std::uint64_t> parse_version_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::optional<std::string> first_line(std::string_view out) {
    std::string_view line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

}  // namespace

std::vector<fs::path> agent_program_dirs() {
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) dirs = process::path_entries(path);
    const char* home = std::getenv("HOME");
    if (home && *home) {
        const fs::path h(home);
        for (const char* sub : {".local/bin", ".claude/local", ".grok/bin", ".npm-global/bin"}) dirs.push_back(h / sub);
        dirs.emplace_back("/usr/local/bin");
        dirs.emplace_back("/opt/homebrew/bin");
    }
    return dirs;
}

std::optional<ProgramChoice> find_in_program_dirs(const std::vector<fs::path>& dirs, std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (is_shim_name(name)) {
        for (const auto& dir : dirs) {
            const fs::path candidate = dir / name;
            if (!regular_file_at(candidate)) continue;
            if (auto found = resolve_cmd_shim(candidate)) return found;
        }
        return std::nullopt;
    }
    if (auto found = process::find_in_folders(name, dirs)) return ProgramChoice{found->string(), {}};
    return std::nullopt;
}

std::optional<ProgramChoice> resolve_agent_binary(const ProviderInstance& instance) {
    const DriverSpec* spec = find_driver_spec(instance.driver);
    if (!spec) return std::nullopt;
    const std::string trimmed(text::trim(instance.binary_path));
    if (trimmed.empty()) {
        if (spec->program.empty()) return std::nullopt;
        return search_program(spec->program);
    }
    const std::string expanded = expand_tilde_home(trimmed);
    const fs::path as_path(expanded);
    if (expanded.starts_with('/') || std::distance(as_path.begin(), as_path.end()) > 1)
        return resolve_named_path(expanded);
    std::string name = trimmed;
    if (name.size() >= 4) {
        const std::string lower = text::ascii_lower(name);
        if (lower.ends_with(".ps1")) return std::nullopt;
        if (ends_with_any(lower, {".exe", ".cmd", ".bat"})) name.resize(name.size() - 4);
    }
    return search_program(name);
}

std::optional<ProgramChoice> resolve_cmd_shim(const fs::path& shim) {
    const fs::path folder = shim.parent_path();
    if (folder.empty()) return std::nullopt;
    auto body = files::read_file(shim);
    if (!body) return std::nullopt;
    std::optional<std::string> target;
    for (std::string_view piece : text::split(*body, "\"")) {
        if (piece.size() < 6) continue;
        const std::string head = text::ascii_lower(piece.substr(0, 6));
        if (head != "%dp0%\\" && head != "%~dp0\\" && head != "%dp0%/" && head != "%~dp0/") continue;
        const std::string_view rest = piece.substr(6);
        if (text::equals_ci(rest, "node") || text::equals_ci(rest, "node.exe")) continue;
        target = std::string(rest);
    }
    if (!target) return std::nullopt;
    std::ranges::replace(*target, '\\', '/');
    const fs::path joined = folder / *target;
    if (!regular_file_at(joined)) return std::nullopt;
    const std::string lower = text::ascii_lower(*target);
    if (lower.ends_with(".exe")) return ProgramChoice{joined.string(), {}};
    if (ends_with_any(lower, {".cmd", ".bat", ".ps1"})) return std::nullopt;
    if (needs_node(joined)) return ProgramChoice{find_node(folder), {joined.string()}};
    return std::nullopt;
}

bool needs_node(const fs::path& file) {
    if (ends_with_any(text::ascii_lower(file.string()), {".js", ".mjs", ".cjs"})) return true;
    process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char head[128];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n < 2) return false;
    const std::string lower = text::ascii_lower(text::lossy_utf8(std::string_view(head, static_cast<std::size_t>(n))));
    return lower.starts_with("#!") && lower.find("node") != std::string::npos;
}

std::string find_node(const fs::path& shim_folder) {
    const fs::path beside = shim_folder / "node.exe";
    if (regular_file_at(beside)) return beside.string();
    if (auto found = process::find_in_folders("node", agent_program_dirs())) return found->string();
    return "node";
}

ResolvedAgent inspect_agent_program(const ProviderInstance& instance, const std::string& program,
                                    const std::vector<std::string>& leading_args, InspectLimits limits) {
    ResolvedAgent agent;
    agent.instance_id = instance.id;
    agent.driver_id = instance.driver;
    agent.display_name = instance_display_name(instance);
    agent.program = program;
    agent.leading_args = leading_args;
    agent.env = agent_child_env(instance);
    agent.launch_args = agent_launch_args(instance);

    std::vector<std::string> args = leading_args;
    args.emplace_back("--version");
    process::SpawnOptions command = scrub_agent_env(program, args);
    command.env_set = agent.env;
    // Printing a version needs none of the user's provider keys.
    process::withhold_inherited_env(command, tools::provider_key_variables());
    command.in = process::SpawnOptions::Stdio::null;
    command.out = process::SpawnOptions::Stdio::pipe;
    command.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(std::move(command));
    if (!child) return agent;

    auto [sender, receiver] = runtime::make_channel<std::string>();
    // Detached: after a time-out it ends by itself once the killed program's pipe closes.
    std::thread(process::read_pipe_to_channel, (*child)->take_stdout(), std::move(sender)).detach();
    auto got = receiver.recv_for(limits.version_wait);
    if (got.status == runtime::RecvStatus::value) {
        agent.version = first_line(*got.value);
        // Output closed; a program that lingers after that is not waited for long.
        (void)process::wait_exit_unreaped(**child, std::chrono::steady_clock::now() + limits.exit_grace);
    }
    // Always the whole group, while the ended leader still holds its id, then the reap.
    process::kill_process_group(**child);
    return agent;
}

std::optional<UpdateCommand> update_command(const DriverSpec& spec) {
    if (!spec.update.empty()) {
        UpdateCommand command;
        command.text = std::string(spec.program);
        for (std::string_view arg : spec.update) {
            command.args.emplace_back(arg);
            command.text += ' ';
            command.text += arg;
        }
        return command;
    }
    if (spec.npm) return UpdateCommand{{}, "npm install -g " + std::string(*spec.npm) + "@latest"};
    return std::nullopt;
}

Version parse_version(std::string_view input) {
    std::string_view s = text::trim(input);
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    Version version;
    std::string_view core;
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        core = core.substr(0, core.find('+'));
        std::string_view pre = s.substr(dash + 1);
        version.pre_release = std::string(pre.substr(0, pre.find('+')));
    } else {
        core = s.substr(0, s.find('+'));
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    std::size_t index = 0;
    for (std::string_view piece : text::split(core, ".")) {
        if (index == 3) break;
        *fields[index++] = parse_version_piece(piece).value_or(0);
    }
    return version;
}

bool agent_detected(const DriverSpec& spec) {
    if (spec.id == "deepseek") return false;
    if (spec.id == "claude") return true;
    if (spec.program.empty()) return false;
    return search_program(spec.program).has_value();
}

ProviderList load_bridge_providers() {
    return read_provider_list(state::app_data_dir() / k_providers_file_name, agent_detected);
}

}  // namespace brind::bridge
