#pragma once
// Small operations the step loop, the model step and the run call at particular moments:
// the full browser guide (given once), old screenshots stripped of their pictures so the
// context stays small, the run's effort put back, a notice that a long chat is being
// shortened, the connector behind a group of tools, and a few yes/no tests about the run.
// Lowering the effort one step is step_down_effort (run_setup.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run/agent_mode.hpp"
#include "llm/chat_message.hpp"

namespace brind::agent {

class EventEmitter;
class RunClient;
struct RunWorkRecord;

// The heading line that marks the full browser guide in a history.
inline constexpr std::string_view k_browser_guide_marker = "BROWSER GUIDE (complete):";
// Picture follow-ups name their saved file after this.
inline constexpr std::string_view k_saved_at_marker = " (Saved at: ";
// The newest picture follow-ups that keep their pictures.
inline constexpr std::size_t k_kept_screenshots = 4;

// The whole browser guide: the pane's section and the section on the user's own Chrome.
std::string_view browser_guide();

// A user message with the full browser guide, or nothing when a message of the history
// already holds it (from an earlier step or turn).
std::optional<llm::ChatMessage> add_browser_guide_once(const std::vector<llm::ChatMessage>& history);

// Of the picture follow-ups before `end` (those with pictures whose text names a saved
// file), the k_kept_screenshots newest are left alone; every older one loses its pictures
// and its text becomes a short note that names the saved file.
void drop_old_screenshots(std::vector<llm::ChatMessage>& history, std::size_t end);

// Puts the run back on the effort it started with, when the run may move its effort.
void restore_run_effort(RunClient& client);

inline constexpr std::string_view k_long_chat_notice =
    "This chat is getting long for Haiku 5.5 - shortening its older parts to keep going.";
void announce_long_chat_shortening(EventEmitter& events, std::string_view session_id);

// The connector named at the start of a tool's description ("[Notes connector] ..." gives
// "Notes"; without " connector]" everything after the "["); nothing when the description
// does not begin with "[".
std::optional<std::string> connector_label_of_tool(const nlohmann::json& tool);
// The label of the first tool of the list that has one.
std::optional<std::string> connector_label_of_tools(const nlohmann::json& tools);

// Whether the run used a tool beyond the bookkeeping ones (done, ask_user, remember,
// use_skill, save_skill, update_plan).
bool used_real_tool(const RunWorkRecord& record);
bool is_tool_role(std::string_view role);
// More than 3 characters of Chinese, Japanese or Korean script (punctuation and full-width
// forms do not count).
bool mostly_cjk_text(std::string_view text);
// Whether the step driver verifies before finishing even with the project's verify
// preference off: one of a few house models, in a project, in a mode that may change files.
bool model_verifies_by_default(std::string_view model_id, bool in_project, AgentMode mode);

}  // namespace brind::agent
