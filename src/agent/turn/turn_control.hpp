#pragma once
// Stopping and steering a running turn from outside it: the Stop button (and the recall of a
// message just sent) and the messages the user types while the agent works.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::agent {

class RunRegistry;

// Only the page of this window may answer waiting steps or add messages to a turn; other
// web views (the browser pane, the computer-use overlay) show pages that must not steer
// the agent or approve its steps.
inline constexpr std::string_view k_answering_window = "main";
inline constexpr std::string_view k_answer_refused = "Only the main window can answer the agent.";
inline constexpr std::string_view k_steer_refused = "Only the main window can steer the agent.";

// What a stop does to the desktop. The desktop and pane tools supply the real functions at
// set-up through the services; until then (and in tests without a desktop) both are unset
// and a stop leaves the desktop alone.
struct DesktopHandback {
    // True when a chat other than `session` is using the desktop (it holds the desktop slot,
    // or released it less than 20 seconds ago): giving the desktop back would then take it
    // from that chat.
    std::function<bool(const std::string& session)> other_chat_using_desktop;
    // Ends desktop control: clears the computer-use markers, hides the control overlay and
    // brings the main window back. Does nothing when no desktop control is going on.
    std::function<void()> restore_after_computer_use;
};

// Asks the running turn of `session_id` (trimmed of Unicode white space) to stop, or every
// running turn when it is absent or blank. Only raises stop flags: the turn notices, ends
// with "cancelled", and its job rolls back and reports. A session without a running turn is
// left as it is. The desktop is given back unless another chat is using it.
void stop_agent(RunRegistry& runs, const std::optional<std::string>& session_id,
                const DesktopHandback& desktop);

// Queues a message for the running turn of `session_id` (compared exactly). False, with the
// message dropped, when the session has no running turn or already holds 20 queued
// messages; the page then keeps its copy and sends it as a turn of its own later.
bool steer_agent(RunRegistry& runs, const std::string& session_id, std::string id, std::string prompt,
                 std::vector<nlohmann::json> attachments);

}  // namespace brind::agent
