#pragma once
// The longest texts the settings commands store (private to src/settings). Every text a
// command keeps has a bound far past anything a user types, so that a runaway page or script
// cannot make settings.json, custom-providers.json or every get_settings answer megabytes long.

#include "platform/result.hpp"
#include "platform/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brind::settings::detail {

// Names picked from a list (theme, permission, agent mode, effort, approval level).
inline constexpr std::size_t k_longest_choice = 200;
// Provider and model ids.
inline constexpr std::size_t k_longest_id = 1000;
// Base addresses.
inline constexpr std::size_t k_longest_address = 4096;
// Folder paths (PATH_MAX bytes is never more characters).
inline constexpr std::size_t k_longest_path = 4096;

// Nothing when `value` has at most `most` characters, else "{what} is too long: at most
// {most} characters." (the value itself is not repeated).
inline Result<void> within(std::string_view value, std::size_t most, std::string_view what) {
    if (text::char_count(value) <= most) return {};
    return fail(std::string(what) + " is too long: at most " + std::to_string(most) + " characters.");
}

}  // namespace brind::settings::detail
