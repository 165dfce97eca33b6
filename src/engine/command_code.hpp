#pragma once
// The Command Code helper: one unattended run of the `command-code` program for a delegated
// task. It is found (or installed once, pinned, into a prefix of ours), started with a fixed
// command line and the user's account key in its environment only, and followed through the
// JSON values it prints; its tool activity and messages become events for the caller, its
// token usage is collected, and a failure is reported as one of four short texts.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_runner.hpp"
#include "platform/runtime.hpp"

namespace brind::engine {

inline constexpr std::string_view k_helper_package_spec = "command-code@1.64.0";
inline constexpr std::string_view k_helper_default_model = "meta/muse-spark-1.3-contributor";
inline constexpr std::string_view k_helper_unattended_rule =
    "This is an unattended delegated run from BRINDLEMARSH. The user is not at the prompt: never ask a question or "
    "wait for input - decide, act, and list your assumptions in your final message. File and command permissions "
    "are already approved.";
inline constexpr std::chrono::seconds k_helper_run_limit{900};
inline constexpr std::chrono::seconds k_helper_install_limit{240};

inline constexpr std::string_view k_helper_sign_in_failure = "the helper could not sign in with this account's key";
inline constexpr std::string_view k_helper_used_up = "the helper's usage is used up for now";
inline constexpr std::string_view k_helper_out_of_steps = "the helper ran out of steps before finishing";
inline constexpr std::string_view k_helper_error = "the helper stopped with an error";

// A failed run: its text, and for a stopped or timed-out run the usage so far.
struct HelperError {
    std::string message;
    std::optional<TokenUsage> usage;
};
using HelperResult = std::expected<EngineOutput, HelperError>;

struct HelperRequest {
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> key;
    std::filesystem::path folder;
    runtime::CancelToken cancel;
    LineObserver stderr_observer;
    EventObserver event_observer;
};

struct HelperOptions {
    // Where a missing helper is installed: {data folder}/engine/npm. Empty: nothing installed.
    std::filesystem::path install_prefix;
    std::chrono::milliseconds limit = k_helper_run_limit;
    std::chrono::milliseconds install_limit = k_helper_install_limit;
    std::chrono::milliseconds exit_wait = k_exit_wait;
};

// BRINDLEMARSH_CMDCODE_PATH (trimmed) when it names a regular file; else commandcode or
// command-code in an absolute folder of PATH or in the prefix's bin folders.
std::optional<std::filesystem::path> find_command_code_binary(const std::filesystem::path& install_prefix);

std::string classify_command_code_failure(std::string_view text);

HelperResult run_command_code_helper(const HelperRequest& request, const HelperOptions& options);

}  // namespace brind::engine
