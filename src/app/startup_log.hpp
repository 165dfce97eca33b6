#pragma once
// The start-up log: a timestamped trace on standard error, on while BRIND_STARTUP_LOG is
// present in the environment (any value, the empty one included).

#include <cstdint>
#include <string_view>

namespace brind::app {

// Writes "[startup] arrived +{ms}ms  {message}" to standard error when the log is on.
void startup_log(std::string_view message);

// Whole milliseconds since the first call of any start-up clock user (0 for that call).
std::uint64_t startup_elapsed_ms();

// The line as it is written (without the newline), for the page's debug lines too.
std::string startup_line(std::uint64_t ms, std::string_view message);

}  // namespace brind::app
