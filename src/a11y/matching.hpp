#pragma once
// Matching a control named by the agent against the controls of a walked window: the score,
// the best-match rule, the text given when nothing matched, which controls are worth listing
// and which roles a person clicks. Pure functions: no bus calls, no shared state.

#include "a11y/atspi.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brind::a11y {

// 0 for no match; otherwise between 10 and 112. `typing` selects the typing worker's bonus.
std::int32_t score_control_match(const ListedControl& control, std::string_view wanted_name,
                                 std::optional<std::string_view> wanted_role, bool typing);

// The index of the best match in walk order: the highest score, the first of equal ones;
// nothing when every score is 0.
std::optional<std::size_t> best_control_match(std::span<const ListedControl> controls, std::string_view wanted_name,
                                              std::optional<std::string_view> wanted_role, bool typing);

// The error for a wanted control that is not there, naming controls the window does have.
Error describe_missing_control(std::string_view wanted_name, std::optional<std::string_view> wanted_role,
                               std::span<const ListedControl> controls);

bool control_worth_listing(const ListedControl& control);

// The roles text can be typed into: fields, combo boxes, documents and spin buttons.
bool is_editable_role(std::string_view role);
// The error when no field matches a name typing was asked for: "no field named "{name}" in
// that window (only fields take typing)."; the desktop side adds the fields it has without a
// name.
inline constexpr std::string_view k_no_field_named_text = "no field named ";
Error describe_missing_field(std::string_view wanted_name);

// True exactly for the twelve roles a person clicks (compared whole and case-sensitively).
bool is_clickable_role(std::string_view role);

}  // namespace brind::a11y
