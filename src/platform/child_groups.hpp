#pragma once
// Children that must not outlive the program (the outside agents, the delegation engine's
// runs, sign-in programs): each is started from one thread that lasts as long as the program,
// so its death signal (which the kernel ties to the thread that forked it, not to the
// process) fires when the program dies and never when a turn's thread ends. The signal
// reaches the child alone; the rest of its group is ended at the next start. For that every
// such group is noted in this run's group journal, a small file of the journals' folder held
// locked while the run lives, and each child carries the run's id in its environment: a later
// start ends only the processes of a dead run's groups that still carry that run's id, never
// a stranger that took a group number over.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::process {

// The variable that holds the run's id in each such child's environment.
inline constexpr std::string_view k_run_id_var = "BRINDLEMARSH_RUN";

// spawn() with the death signal set, from the lasting thread, in a group of its own that is
// noted in the run's journal when one is open.
Result<std::unique_ptr<Child>> spawn_bounded(SpawnOptions options);

// Opens this run's group journal in `folder` (made 0700 when missing). Once per process; a
// later call with another folder (a test's) replaces it.
Result<void> open_group_journal(const std::filesystem::path& folder);

// For every group journal in `folder` whose run no longer holds it: SIGKILL to each process of
// the groups it names that still carries that run's id, then the journal goes. The number of
// processes ended.
std::size_t end_journaled_groups(const std::filesystem::path& folder);

}  // namespace brind::process
