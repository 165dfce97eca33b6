#pragma once
// The children that sign an agent program in or out of its own account: the login command a
// terminal sign-in runs, the logout command run in the background under a time limit, and
// the cleaning that turns the tail of a terminal's output into a few readable lines.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/programs/instance_launch.hpp"
#include "platform/pty/pty.hpp"

namespace brind::bridge {

// How long a background logout may run before its whole group is killed.
inline constexpr std::chrono::milliseconds k_sign_out_limit{60'000};
// What is kept of each output stream of a logout: its end, where programs say how it went.
inline constexpr std::size_t k_sign_out_stream_tail = 131'072;
inline constexpr std::size_t k_sign_out_summary_lines = 4;

inline constexpr std::string_view k_sign_out_too_long_text = "it took too long and was stopped.";
inline constexpr std::string_view k_sign_out_unfinished_text = "it did not finish.";

// [home flag, the expanded home path] when the row has a flag and the path is not blank.
std::vector<std::string> home_flag_args(std::optional<std::string_view> home_flag, std::string_view home_path);

// The login command of a terminal sign-in: the program with its leading arguments, the home
// flag pair and the method's arguments; the surrounding agent's variables removed, then the
// launch pairs set; started in HOME when that is set.
pty::Command terminal_sign_in_command(const InstanceLaunch& launch, std::optional<std::string_view> home_flag,
                                      std::string_view home_path, const std::vector<std::string>& method_args);

struct SignOutResult {
    bool ok = false;
    std::string text;  // the summary of the output on success, the reason on failure
};

// Runs the program's logout in a process group of its own, its input the null device, and
// waits at most `limit` (on the process clock) for its output to end.
SignOutResult run_sign_out_command(const InstanceLaunch& launch, std::optional<std::string_view> home_flag,
                                   std::string_view home_path, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit = k_sign_out_limit);

// The last `n` non-empty lines of a terminal's output, trimmed, without carriage returns and
// escape sequences, joined by line feeds.
std::string clean_tail_lines(std::string_view text, std::size_t n);

// The last `cap` bytes of `text`, starting at a character boundary.
std::string utf8_tail(std::string_view text, std::size_t cap);

}  // namespace brind::bridge
