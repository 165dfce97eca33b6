#pragma once
// Finding what the agent aims at in the pane's page: the lookup arguments made from an action's
// arguments, the page's answer as a PageTarget with a selector that finds the element again,
// and the two small scripts that run after a click.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_nothing_matched_text =
    "nothing matched; call browser_read first and click by the selector it lists, or give text or x/y";

struct PageTarget {
    std::string selector;  // finds the element again; "" when a bare point hit nothing
    std::string label;     // at most 80 characters
    std::string tag;       // "input[email]", "button", "point", ...
    std::string theme;     // the root's data-theme before the action
    double x = 0;          // the point to aim at, CSS pixels of the viewport
    double y = 0;
    bool editable = false;
};

// Whether `selector` or `name` is a string that is not blank.
bool has_selector_or_name(const nlohmann::json& args);
// {"text", "selector"} of the non-blank, trimmed ones of args.text and args.selector; nothing
// when neither is there.
std::optional<nlohmann::json> element_target_from_args(const nlohmann::json& args);
// The lookup arguments of an action's arguments; with `allow_text` false, args.text is what to
// type and never a target.
nlohmann::json lookup_args(const nlohmann::json& args, bool allow_text);
// Runs the lookup in the page: its answer, or the facade's error.
Result<nlohmann::json> find_page_element(const PaneEnv& env, const nlohmann::json& args, bool allow_text);
// The page's own error text, or k_nothing_matched_text for an answer without a point.
Result<PageTarget> parse_page_target(const nlohmann::json& answer);
// `tag "label"`, or the tag alone when the label is empty.
std::string describe_target(const PageTarget& target);

// What changed on the element and the page since the click: labelAfter, expanded, pressed,
// checked, open, theme; an empty object when nothing did or the page would not say.
nlohmann::json after_click_state(const PaneEnv& env, const PageTarget& target);
// Remembers the file input `selector` names (or the input of a label it names) for the next
// upload; whether it was one.
bool mark_file_input(const PaneEnv& env, std::string_view selector);

}  // namespace brind::pane
