#pragma once
// The agent's browser tools on the program's own browser: one action, a sequence of steps, an
// upload and a screenshot. A call goes to the native pane while it shows, otherwise to the
// interface's browser tabs over the bridge; opening a page always asks the interface, which
// decides where a page opens.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

inline constexpr std::string_view k_needs_app_window_text = "computer use needs the app window";
inline constexpr std::string_view k_missing_steps_text = "missing non-empty 'steps' array";
inline constexpr std::string_view k_too_many_steps_text = "browser_sequence supports at most 12 steps per call";
inline constexpr std::string_view k_upload_needs_pane_text =
    "no page is open in the browser pane; a project page being previewed cannot take files - open the real page "
    "with browser_open first";
inline constexpr std::string_view k_screenshot_note =
    "The image is the live page from the software's browser pane: the page the user can watch inside the "
    "software, with no desktop and no other windows.";
inline constexpr std::size_t k_max_sequence_steps = 12;
// A wait step: its longest pause, and the slice between looks at the stop flag.
inline constexpr std::chrono::milliseconds k_max_wait_step{5000};
inline constexpr std::chrono::milliseconds k_wait_slice{50};
// After the last step, so the page can paint.
inline constexpr std::chrono::milliseconds k_after_sequence_pause{30};
// The pane's reading added to an open.
inline constexpr int k_read_after_open_elements = 80;

// The class of a path the chat path guard protects ("keys and secrets", ...), or nothing.
using PathClassifier = std::function<std::optional<std::string>(std::string_view path)>;

// What the browser tools take from set-up.
struct PaneToolEnv {
    PaneEnv pane;  // its app and stop come from each call's context
    // Builds the chat path guard of this moment; empty: no path is protected by it.
    std::function<PathClassifier()> path_classifier;
};

// The pane's environment for one call: the call's window and stop flag.
PaneEnv env_for_call(const PaneToolEnv& tools_env, const tools::ToolContext& ctx);
// The pane shows (its mark is set and its view exists).
bool pane_shown(const PaneEnv& env);

Result<nlohmann::json> run_browser_action(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                          std::string_view action, const nlohmann::json& args);
Result<nlohmann::json> browser_sequence(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                        const nlohmann::json& args);
Result<nlohmann::json> browser_upload(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                      const nlohmann::json& args);
Result<nlohmann::json> pane_browser_screenshot(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                               const nlohmann::json& args);

// The `result` of an answer whose `ok` is true; otherwise its `error` text, or "the browser
// action failed".
Result<nlohmann::json> browser_action_result(const nlohmann::json& answer);
// The checked files of args.paths, in order. A path the chat path guard protects is refused:
// "{path} holds {class}, which is never handed to a web page".
Result<std::vector<std::string>> resolve_upload_paths(const tools::ToolContext& ctx, const nlohmann::json& args,
                                                      const PathClassifier& classify);
// Adds the pane's reading as `page` when args.read is true and the pane shows; a failed read
// leaves the result as it is.
nlohmann::json attach_pane_read(const PaneToolEnv& tools_env, const tools::ToolContext& ctx,
                                const nlohmann::json& args, nlohmann::json result);

// The dispatcher's pane handlers over these.
tools::PaneHandlers pane_tool_handlers(PaneToolEnv tools_env);

}  // namespace brind::pane
