#pragma once
// What a sed line does beyond printing: an in-place edit, a script read from a file, or a
// script that runs shell commands or writes files. Any of them makes a remembered answer for
// another sed line not cover it.

#include <span>

#include "approval/shell_tokens.hpp"

namespace brind::approval::detail {

// sed's arguments (the program's name left out): whether the line edits in place, reads its
// script from a file, or has a script that runs a command or writes a file.
bool sed_needs_fresh_consent(std::span<const Word* const> args);

}  // namespace brind::approval::detail
