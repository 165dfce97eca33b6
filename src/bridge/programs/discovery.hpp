#pragma once
// Finding an outside agent program on this machine and reading its version.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/provider_instances.hpp"

namespace brind::bridge {

struct DriverSpec;

// The program to run and the arguments that must come right after it (a script's path when
// the program is node).
struct ProgramChoice {
    std::string program;
    std::vector<std::string> leading_args;
    bool operator==(const ProgramChoice&) const = default;
};

struct ResolvedAgent {
    std::string instance_id;
    std::string driver_id;
    std::string display_name;
    std::string program;
    std::vector<std::string> leading_args;
    EnvPairs env;
    std::vector<std::string> launch_args;
    std::optional<std::string> version;
};

// The instance's program: its binaryPath ("~" expanded) as a path or a bare name, else the
// registry row's program, searched in agent_program_dirs. Nothing when it is not there, not
// a regular file that may be run, a PowerShell script, or a shim naming nothing we can run.
std::optional<ProgramChoice> resolve_agent_binary(const ProviderInstance& instance);

// PATH's absolute entries, then (when HOME is set) HOME/.local/bin, HOME/.claude/local,
// HOME/.grok/bin, HOME/.npm-global/bin, /usr/local/bin and /opt/homebrew/bin.
std::vector<std::filesystem::path> agent_program_dirs();

// The first folder holding `name`: a ".cmd"/".bat" name through its shim, anything else as
// an executable regular file.
std::optional<ProgramChoice> find_in_program_dirs(const std::vector<std::filesystem::path>& dirs,
                                                  std::string_view name);

// The program a ".cmd"/".bat" launcher written for another platform starts, read from its
// "%dp0%\..." targets.
std::optional<ProgramChoice> resolve_cmd_shim(const std::filesystem::path& shim);
// A ".js", ".mjs" or ".cjs" file, or one whose first 128 bytes are a "#!" line naming node.
bool needs_node(const std::filesystem::path& file);
// The shim folder's node.exe, else the first "node" of agent_program_dirs, else "node".
std::string find_node(const std::filesystem::path& shim_folder);

// How long the version may take to arrive, and once it has, how long the program may take
// to exit before its group is killed.
inline constexpr std::chrono::milliseconds k_version_wait{3000};
inline constexpr std::chrono::milliseconds k_version_exit_grace{2000};

struct InspectLimits {
    std::chrono::milliseconds version_wait = k_version_wait;
    std::chrono::milliseconds exit_grace = k_version_exit_grace;
};

// The resolved program with the instance's environment and arguments, and the first line of
// what "--version" prints (none when it cannot start, prints nothing or invalid UTF-8, or
// keeps its output open past the limit). The program always ends with its group killed.
ResolvedAgent inspect_agent_program(const ProviderInstance& instance, const std::string& program,
                                    const std::vector<std::string>& leading_args, InspectLimits limits = {});

struct UpdateCommand {
    std::vector<std::string> args;  // run with the row's program; empty for the npm form
    std::string text;               // what the user is shown
};
std::optional<UpdateCommand> update_command(const DriverSpec& spec);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::string> pre_release;
    bool operator==(const Version&) const = default;
};
Version parse_version(std::string_view text);

// Whether the row's program counts as installed, for the default instances of the list.
bool agent_detected(const DriverSpec& spec);

// bridge-providers.json of the data folder, with the default instances of detected agents.
ProviderList load_bridge_providers();

}  // namespace brind::bridge
