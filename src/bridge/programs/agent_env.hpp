#pragma once
// What an outside agent program's child is started with besides the program itself: its
// command with the surrounding agent's session variables removed, its environment pairs with
// the sensitive values read from the secret store, and the instance's own arguments.
//
// A secret only ever reaches the child's environment: never a file, a log line or an
// argument vector.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/base/protocol_driver.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct ProviderInstance;

// The variables of a surrounding agent session that no child of ours inherits, in order.
inline constexpr std::array<std::string_view, 12> k_removed_agent_vars{
    "CLAUDECODE",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_HOST_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_DESKTOP_APP_VERSION",
    "CLAUDE_EFFORT",
    "CLAUDE_PID",
    "CLAUDE_AGENT_SDK_VERSION",
};

// Six U+2022 BULLET characters: a sensitive value shown to the page.
inline constexpr std::string_view k_masked_value = "\u2022\u2022\u2022\u2022\u2022\u2022";

// The command for `program` with `args`, without the twelve variables above, started as the
// leader of a new process group. Streams, folder and further pairs are the caller's.
process::SpawnOptions scrub_agent_env(std::string_view program, const std::vector<std::string>& args);

// "bridge-env/{instance id}/{name}": the secret-store entry of a sensitive value.
std::string bridge_env_entry_name(std::string_view instance_id, std::string_view name);

// "~", "~/..." or "~\..." with the home folder in place of the tilde, when HOME is set and
// not empty; any other text unchanged.
std::string expand_tilde_home(std::string_view text);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs set on the child, in order: the registry row's, the home variable, Claude's
// auto-compact window, then the instance's entries (a later entry replaces an earlier pair of
// its name and moves to the end). A sensitive value that cannot be read is left out.
EnvPairs agent_child_env(const ProviderInstance& instance);

// The pair to add to `env` for a chat at approval level `mode`, for a program whose own
// default runs every step unasked: OpenCode's configuration text, over whatever text `env`
// gives it, with commands and web fetches set to ask below Full, and edits too in Ask and
// Plan (Auto lets them through). None for other drivers, or in Full.
std::optional<std::pair<std::string, std::string>> asking_config_pair(std::string_view driver_id, Mode mode,
                                                                      const EnvPairs& env);

// The launch words that keep the variables `names` out of the environment an agent program
// gives the shells it runs (and writes into its shell snapshots), for the programs that take
// such a setting: the app-server program's shell-environment policy. None for the others.
std::vector<std::string> shell_env_exclusion_args(std::string_view driver_id, const std::vector<std::string>& names);

// The instance's own launch arguments, split like a command line; for the single-instance
// drivers without any "--app-data-dir" (their home is chosen elsewhere).
std::vector<std::string> agent_launch_args(const ProviderInstance& instance);

// Words of a command line: Unicode white space separates them outside quotes; single and
// double quotes group (and are dropped); no escapes; "" alone gives an empty word.
std::vector<std::string> split_launch_line(std::string_view line);

// 1 to 128 bytes, an ASCII letter or "_" first, then ASCII letters, digits or "_".
bool is_valid_env_name(std::string_view name);

// Whether the secret store holds the entry (read and dropped at once). A store that cannot
// be asked is the error "keyring entry" over the store's own.
Result<bool> secret_entry_exists(std::string_view entry_name);

// Sets the value of every sensitive entry to the masked value when its secret is stored, or
// to empty text when it is not. When the store cannot tell (locked, absent, failing) the
// value is masked too: a later save then keeps the stored secret instead of deleting it.
void mask_sensitive_env(ProviderInstance& instance);

}  // namespace brind::bridge
