#pragma once
// The programs of the terminal pane: the kinds "brind" (Node.js with the product's CLI) and
// "devin", how they are found on this machine (never inside the folder to avoid, so that a
// program shipped inside the project is never started), and the environment they get, with
// the search path of the user's login shell, learned once per process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/pty/pty.hpp"
#include "platform/result.hpp"

namespace brind::jobs {

// How long the login shell may take to print its PATH.
inline constexpr std::chrono::seconds k_login_path_probe_limit{3};

inline constexpr std::string_view k_no_node_text =
    "Node.js is not installed. Get it from nodejs.org, then try again.";
inline constexpr std::string_view k_no_cli_text =
    "The BRINDLEMARSH CLI is not installed. Install it with: npm install -g brindlemarsh";
inline constexpr std::string_view k_no_devin_text =
    "Devin is not installed. Install it with: curl -fsSL https://cli.devin.ai/install.sh | bash - then sign in "
    "with: devin";

using FolderToAvoid = std::optional<std::filesystem::path>;

// Whether `path` is `folder` or lies inside it, compared by whole path components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The command of a terminal kind, or the not-installed or "unknown terminal: {kind}" text.
Result<pty::Command> terminal_command_for_shell(std::string_view kind, const FolderToAvoid& avoid);
std::optional<std::filesystem::path> find_node_binaries(const FolderToAvoid& avoid);
std::optional<std::filesystem::path> find_product_cli_script(const std::filesystem::path& node,
                                                             const FolderToAvoid& avoid);

// "v{major}.{minor}.{patch}" as nvm names its folders.
struct NvmVersion {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const NvmVersion&) const = default;
};
std::optional<NvmVersion> parse_nvm_version(std::string_view name);

// The cached PATH of the user's login shell; the first caller runs the probe and concurrent
// first callers wait for it.
std::optional<std::string> login_shell_path();
// Runs the probe on a thread of its own, so the first terminal seldom waits for it.
void start_login_shell_path_probe();
// The probe itself, uncached: $SHELL -l -i -c printing PATH between markers, killed with its
// group after k_login_path_probe_limit; else the program's own PATH.
std::optional<std::string> probe_login_shell_path();
// Fixes the cached value (tests).
void set_login_shell_path_for_tests(std::optional<std::string> path);

// TERM and PATH for the program at `program`.
void apply_terminal_env(pty::Command& command, const std::filesystem::path& program);

// The variables no terminal program inherits.
inline constexpr std::string_view k_node_variables_removed[] = {"NODE_OPTIONS", "NODE_PATH",
                                                                 "NODE_REPL_EXTERNAL_MODULE",
                                                                 "NODE_TLS_REJECT_UNAUTHORIZED"};

}  // namespace brind::jobs
