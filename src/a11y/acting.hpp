#pragma once
// What the acting workers share: the calling thread's current cancel flag, the go-ahead asked
// right before anything on the desktop changes, the second look at a chosen control, the
// interface and text calls, and the choice of what to run on a found control.

#include "a11y/atspi.hpp"
#include "a11y/walk.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::a11y {

inline constexpr std::string_view k_stopped_before_acting_text =
    "stopped before acting: the run was stopped, or finding the control took too long";
inline constexpr std::string_view k_control_changed_text =
    "that control changed before it could be used; call desktop_find to see the window's controls as they are now.";

inline constexpr std::string_view k_action_interface = "org.a11y.atspi.Action";
inline constexpr std::string_view k_selection_interface = "org.a11y.atspi.Selection";
inline constexpr std::string_view k_editable_text_interface = "org.a11y.atspi.EditableText";

// State bits of word 0 read after an action.
inline constexpr std::uint32_t k_state_checked = 4;
inline constexpr std::uint32_t k_state_expanded = 10;
inline constexpr std::uint32_t k_state_pressed = 20;

// The reply words of act_on_control.
inline constexpr std::string_view k_word_invoked = "invoked";
inline constexpr std::string_view k_word_toggled_on = "toggled on";
inline constexpr std::string_view k_word_toggled_off = "toggled off";
inline constexpr std::string_view k_word_expanded = "expanded";
inline constexpr std::string_view k_word_collapsed = "collapsed";
inline constexpr std::string_view k_word_selected = "selected";

// The calling thread's current cancel flag (empty when none was set).
const runtime::CancelToken& current_cancel_flag();

// Makes `flag` the thread's current cancel flag for the scope's life, then puts the earlier one
// back.
class CurrentCancelScope {
public:
    explicit CurrentCancelScope(runtime::CancelToken flag);
    ~CurrentCancelScope();
    CurrentCancelScope(const CurrentCancelScope&) = delete;
    CurrentCancelScope& operator=(const CurrentCancelScope&) = delete;

private:
    runtime::CancelToken previous_;
};

// Refuses with k_stopped_before_acting_text when the thread's cancel flag is raised or computer
// use is no longer engaged (an engaged test that is missing counts as lowered).
Result<void> check_go_ahead(const DesktopFacts& facts);

// Whether the object still is the control that was scored: showing, with the same control-type
// word and name. A rebuilt tree can hand an old object path to another control.
bool control_unchanged(const AtspiConnection& connection, const UiControl& chosen);

// The interfaces the object implements; empty on any failure.
std::vector<std::string> atspi_interfaces(const AtspiConnection& connection, const AccessibleRef& object);
// SetTextContents: the application's answer, or the call's error.
Result<bool> atspi_set_text_contents(const AtspiConnection& connection, const AccessibleRef& object,
                                     std::string_view text);

// What to run on a found control; its reply word, or nothing when nothing was done. Never
// fails: every bus error leads to a fallback.
std::optional<std::string> act_on_control(const AtspiConnection& connection, const AccessibleRef& object,
                                          const AccessibleRef& parent, std::string_view role);
// True when the parent selected the object.
bool select_in_parent(const AtspiConnection& connection, const AccessibleRef& object, const AccessibleRef& parent);

}  // namespace brind::a11y
