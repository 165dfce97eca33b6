#pragma once
// The click path that follows a scan of a window's controls: the glide of the visible pointer
// to a control the accessibility interface already acted on, the run of click steps of a
// desktop sequence whose targets one scan resolved, the words for what a step did, and the
// short wait for the desktop to react after a click.

#include "desktop/input/pointer_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brind::tools {
struct ToolContext;
}

namespace brind::desktop {

struct DesktopEnv;

inline constexpr std::chrono::milliseconds k_reaction_poll{25};
inline constexpr std::chrono::milliseconds k_reaction_wait_limit{320};

// The bounding rectangle of every screen, in desk pixels.
struct ScreensRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};
ScreensRect all_screens_rect();

// The calling thread's marks: pointer moves jump straight to their target (an action
// sequence sets it for its whole run), and the reaction wait after a click is skipped.
bool direct_pointer_motion();
bool skip_reaction_wait();
// Sets the calling thread's skip_reaction_wait for the scope's life, then puts the old value
// back.
class SkipReactionWaitScope {
public:
    explicit SkipReactionWaitScope(bool skip);
    ~SkipReactionWaitScope();
    SkipReactionWaitScope(const SkipReactionWaitScope&) = delete;
    SkipReactionWaitScope& operator=(const SkipReactionWaitScope&) = delete;

private:
    bool previous_;
};

// What a control action did: the verb with kind invoked or invoked_late, or a pointer click.
struct ControlOutcome {
    std::string verb;
    ClickOutcome kind = ClickOutcome::invoked;
};

// "{verb} {control} in "{title}"", the same with " - it is still busy, most likely a dialog it
// opened", or "{button} click[ xN] on {control} in "{title}"".
std::string describe_control_action(const ListedControl& control, const ControlOutcome& outcome, MouseButton button,
                                    int clicks, std::string_view window_title);

struct Reaction {
    bool active_window = false;  // _NET_ACTIVE_WINDOW moved
    bool picture = false;        // the watched part of the last picture changed
};
// Polls every k_reaction_poll for at most k_reaction_wait_limit until the active window (as it
// was in `active_before`, or at the start when none is given) or the watched picture changes;
// at once when the thread's skip_reaction_wait mark is set.
Reaction wait_for_reaction(const DesktopEnv* env, std::optional<std::uint32_t> active_before = std::nullopt);

// Moves the visible pointer to a point the agent is about to use, only while the overlay shows
// computer use, inside the screens and off this program's own windows. Never fails.
void glide_pointer_to(const runtime::CancelToken& stop, double x, double y);

// One click step whose control a scan resolved: already acted on (with its outcome), or to be
// clicked at its centre.
struct SequenceClickTarget {
    ListedControl control;
    std::optional<ControlOutcome> acted;
};

struct SequenceClickContext {
    const tools::ToolContext* tool = nullptr;  // the stop flag and the application
    const DesktopEnv* env = nullptr;
    std::size_t steps_done = 0;  // steps of the sequence run before these targets
    std::size_t step_count = 0;  // steps of the whole sequence
    bool screenshot = false;     // the sequence's screenshot argument
    std::string window_title;
};

// Runs the targets in order, appending {"action": "click", "did": ...} per target to
// `step_results`; the number run, or the first click's failure (the results so far stay).
Result<std::size_t> run_sequence_clicks(const SequenceClickContext& context,
                                        std::span<const SequenceClickTarget> targets, nlohmann::json& step_results);

}  // namespace brind::desktop
