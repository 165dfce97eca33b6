#pragma once
// What one tool call carries into the tool run, the dispatcher and the handlers, and what it
// hands back. Also the small argument readers every arm shares and the two target tests that
// tell a call aimed at the user's Chrome or at the real desktop from one aimed at the pane.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::shell {
class App;
}

namespace brind::tools {

// Receives output as it arrives, with the name of its stream ("stdout", "stderr"): one line,
// or a batch of lines joined by line feeds.
using OutputSink = std::function<void(std::string_view stream, std::string_view text)>;

// The context of one tool call, copied for each call. A call without a project or workspace
// has no context at all.
struct ToolContext {
    shell::App* app = nullptr;  // absent when the run has no window
    // The folder itself, byte for byte: a folder name that is not UTF-8 has a look-alike
    // whose name is its display text, and the tools must work in the real one.
    std::filesystem::path workspace_root;
    std::string checkpoint_dir;
    std::string session_id;  // names the holder of a lease and the run checkpoint
    runtime::CancelToken stop;  // read only by tools
    std::shared_ptr<const OutputSink> output_sink;
    std::uint64_t job_tag = 0;
    bool unrestricted_paths = false;

    bool stopped() const { return stop && stop->raised(); }
};

// The result of one tool call. A refused or failed call is an ordinary outcome with ok false
// whose content starts "ERROR: "; only a stop of the run fails a call outright.
struct ToolOutcome {
    std::string summary;
    std::string content;
    std::optional<std::string> detail;  // absent on failure
    bool ok = false;

    bool operator==(const ToolOutcome&) const = default;
};

// A refused call's outcome: the summary, and the message after "ERROR: " as its content.
ToolOutcome refusal(std::string summary, std::string_view message);

// True while the agent drives the desktop; set by the desktop tools, cleared when the desktop
// is handed back. Read without a lock.
extern std::atomic<bool> computer_use_active;

// The member `key` when it is a JSON string (unchanged, empty accepted); otherwise
// "missing string argument '{key}'".
Result<std::string> json_arg_str(const nlohmann::json& args, std::string_view key);

// An optional boolean: a JSON bool, a number (non-zero is true), or a string that, trimmed and
// lower-cased, is "1", "y", "on", "yes", "true" or "0", "n", "no", "off", "false". Anything
// else, a missing member included, is absent.
std::optional<bool> json_arg_bool(const nlohmann::json& args, std::string_view key);

// An optional unsigned integer: an integer, or a float rounded half away from zero; too large
// saturates. A string is trimmed and parsed as a decimal float. A negative number or text is
// absent (so a caller's default applies), as is anything else; minus zero is 0.
std::optional<std::uint64_t> json_arg_u64(const nlohmann::json& args, std::string_view key);

// An optional finite number: any JSON number as a double, or a string that, trimmed, reads as
// a decimal float. NaN, the infinities and anything else are absent.
std::optional<double> json_arg_has_number(const nlohmann::json& args, std::string_view key);

// The extension of the path's last name, ASCII lower-cased: empty for none, for a name that
// only starts with a dot (.env), for a path ending in a root, "." or "..", and for an
// extension that is not UTF-8.
std::string file_extension_lower(std::string_view path);

// "could not read {path}: {the system's text for the error}".
std::string file_read_error(const std::filesystem::path& path, const std::error_code& error);

// An optional string member: taken only when it is a JSON string.
std::optional<std::string> json_arg_opt_str(const nlohmann::json& args, std::string_view key);

// Whether `target`, trimmed, is "chrome" in any ASCII case.
bool targets_chrome(const nlohmann::json& args);

// Whether a screenshot or pointer call aims at the real desktop rather than a page.
bool targets_desktop(const nlohmann::json& args);
// The same test with `computer_use` as the answer where the arguments do not say.
bool targets_desktop_when(const nlohmann::json& args, bool computer_use);

}  // namespace brind::tools
