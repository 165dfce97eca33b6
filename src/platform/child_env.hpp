#pragma once
// The environment of a child that runs project code or an outside program: the variables
// that hold the user's secrets (the provider keys) are not inherited, whatever the child is
// given on purpose is kept.

#include <span>
#include <string>

#include "platform/process.hpp"
#include "platform/pty/pty.hpp"

namespace brind::process {

// Withholds each inherited variable of `names` from the child. Values that the options set
// on purpose (a connector's own configured variables) stay.
void withhold_inherited_env(SpawnOptions& options, std::span<const std::string> names);
void withhold_inherited_env(pty::Command& command, std::span<const std::string> names);

}  // namespace brind::process
