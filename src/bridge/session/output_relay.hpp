#pragma once
// The two reader threads of a live session: the output relay, which hands every line the
// child prints to the session's driver and carries out what the driver returns, and the
// standard-error reader, which keeps the child's last error lines.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/session/session_records.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"

namespace brind::bridge {

// The stderr tail keeps this many lines, each cut to this many bytes.
inline constexpr std::size_t k_stderr_tail_lines = 40;
inline constexpr std::size_t k_stderr_line_cap = 256u << 10;
// A permission prompt shows at most this many characters of its target.
inline constexpr std::size_t k_confirm_target_chars = 120;

struct RelayInputs {
    BridgeSession session;
    std::string chat_id;
    BridgeEventSink sink;
    std::shared_ptr<const BridgeServices> services;
    // Closed when the standard-error reader has finished.
    runtime::Receiver<bool> stderr_done;
    // Dropped when the relay has finished.
    runtime::Sender<bool> relay_done;
};

// Thread body: reads the child's output until it ends, then closes the child's input, winds
// the child up (its group is killed when it does not exit within the grace), collects the
// standard-error reader and tells a turn that still waits that the output `ended`.
void relay_bridge_output(RelayInputs inputs, process::UniqueFd out);

// Thread body: once the child has ended, waits the grace for the relay to finish and then
// kills the child's group, so that a process the child left behind holding its output open
// cannot keep the turn waiting.
void watch_bridge_child_exit(std::shared_ptr<process::Child> child, runtime::Receiver<bool> relay_done,
                             std::chrono::milliseconds grace);

// Thread body: the last 40 lines of the pipe, each at most 256 KiB, into `tail`; `done` is
// dropped when the pipe ends.
void relay_bridge_stderr(process::UniqueFd err, std::shared_ptr<Guarded<std::vector<std::string>>> tail,
                         runtime::Sender<bool> done);

// "Edit a file", "Run a command", "Use the web" or "Use {tool}".
std::string confirm_title(std::string_view tool);
// The same, but "Create a file" for a Write whose file_path (taken in `folder` when
// relative) does not exist yet.
std::string confirm_title(std::string_view tool, const nlohmann::json& input, const std::filesystem::path& folder);
// The first of file_path, command, url, query, path and message that is text, cut to 120
// characters with "…" when it was longer; empty when none.
std::string confirm_target(const nlohmann::json& input);
// The first such text, whole.
std::string confirm_full_target(const nlohmann::json& input);

}  // namespace brind::bridge
