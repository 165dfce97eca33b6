#pragma once
// Finishing a decision that needs the user: approvals the user already gave in this chat, the
// refusal for a prompt that came from the phone, putting the question to the user and turning
// the answer into a result; and the reply's screen-control record, whose lock keeps parallel
// screen calls of one reply deciding one after another.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_request.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::approval {

inline constexpr std::string_view k_screen_refusal =
    "The user said no to screen control for this reply: their message did not ask for it. Do not call "
    "`take_screenshot` with target screen or any `desktop_*` tool again this turn - each one is refused. Do the work "
    "with your other tools - commands, the project's own tests, the browser window - and say plainly what could not be "
    "checked without the screen.";

// The outcome of one gate call. A refusal carries the finished tool outcome; a stop carries
// one whose text is "cancelled".
struct GateResult {
    enum class Kind { allow, refuse, stopped };
    Kind kind = Kind::refuse;
    std::optional<tools::ToolOutcome> outcome;

    static GateResult allow() { return {Kind::allow, std::nullopt}; }
    static GateResult refuse(tools::ToolOutcome outcome) { return {Kind::refuse, std::move(outcome)}; }
    static GateResult stopped();
    bool allowed() const { return kind == Kind::allow; }
    bool operator==(const GateResult&) const = default;
};

// The key under which "Always allow in this chat" is remembered: the kind, or for connector
// tools "{kind}:{tool}" so that one answer covers one tool of one connector.
std::string approval_key(std::string_view kind, std::string_view tool);
// The keys a request is remembered under: for a command that names its programs,
// "{kind}:{program}" for each of them, so one answer covers those programs and no others;
// otherwise the one key of approval_key. A request is remembered when all its keys are.
std::vector<std::string> approval_keys(const ApprovalRequest& request, std::string_view tool);
// The kind of a command whose answer holds for one run only (see command_scope.hpp).
inline constexpr std::string_view k_command_once_kind = "command-once";
// Whether the user may remember an answer for this kind of step.
bool remember_offered(std::string_view kind);

// The process-wide remembered approvals, per chat. They only grow while the program runs.
bool approval_remembered(std::string_view session_id, std::string_view key);
void remember_approval(std::string_view session_id, std::string_view key);

// {title "Not allowed", "ERROR: " + the screen refusal text}.
tools::ToolOutcome screen_refusal();
// The refusal of a step that needs approval when the prompt came from the phone.
tools::ToolOutcome phone_refusal(const ApprovalRequest& request);
// The refusal of a step the user did not allow.
tools::ToolOutcome denied_refusal(const ApprovalRequest& request);

// The reply's screen-control record: a lock that a screen call holds from before its decision
// until its result, the wait for the user included, and the two answers it may leave for the
// rest of the reply. The wait for the lock ends when the run is stopped.
class ScreenControl {
public:
    // Takes the lock; false, without it, when `stop` (may be null) is raised first.
    bool acquire(const runtime::CancelFlag* stop);
    void release();

    bool allowed() const { return allowed_.load(); }
    bool refused() const { return refused_.load(); }
    void set_allowed() { allowed_.store(true); }
    void set_refused() { refused_.store(true); }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<bool> allowed_{false};
    std::atomic<bool> refused_{false};
};

// What the page is asked: the request of a tool call of one chat.
struct ConfirmRequest {
    std::string session_id;
    std::string tool;
    ApprovalRequest request;
    bool remember = false;  // whether to offer "Always allow in this chat"
};
struct UserAnswer {
    bool allow = false;
    bool remember = false;
    bool operator==(const UserAnswer&) const = default;
};
// Shows the request to the user and waits for the answer; nothing when the run was stopped
// first. A wait that ends without an answer is a denial.
using AskUser = std::function<std::optional<UserAnswer>(const ConfirmRequest&)>;

struct AskingContext {
    std::string session_id;
    bool from_phone = false;
    ScreenControl* screen = nullptr;  // the reply's record; a "screen" answer is kept there
    const AskUser* ask = nullptr;     // absent: nobody can answer, the step is refused
};

// Remembered approvals first, then the phone refusal, then the user's answer.
GateResult decide_with_user(const ApprovalRequest& request, std::string_view tool, const AskingContext& ctx);

}  // namespace brind::approval
