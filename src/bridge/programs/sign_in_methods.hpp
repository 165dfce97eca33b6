#pragma once
// Which ways of signing in a provider status offers for a driver.

#include <string_view>
#include <vector>

#include "bridge/programs/usage_limits.hpp"

namespace brind::bridge {

// The built-in methods of a driver, in order (all "terminal"); none for most drivers.
std::vector<SignInMethod> sign_in_methods(std::string_view driver_id);

// True for the drivers whose accounts are managed only in the program's own terminal.
bool signs_in_own_terminal(std::string_view driver_id);

// The built-in methods followed by those the program reported, less repeats of an id or of a
// terminal method's arguments; empty for the own-terminal drivers, built-ins only for
// "deepseek".
std::vector<SignInMethod> agent_sign_in_methods(std::string_view driver_id, const std::vector<SignInMethod>& reported);

}  // namespace brind::bridge
