#pragma once
// Things the user should hear about once at start, collected by the setup sequence and
// handed to the page by the `startup_notices` command: each notice is given out once per
// process, so a page that reloads does not show it again.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::app {

struct StartupNotice {
    std::string kind;  // "settings-damaged", ...
    std::string text;  // shown to the user as it is
};

inline constexpr std::string_view k_settings_damaged_notice = "settings-damaged";

// "Your settings file could not be read. A copy was kept at {path}. Default settings are in use."
std::string settings_damaged_text(const std::filesystem::path& copy);

void add_startup_notice(StartupNotice notice);
// The notices not yet taken, in the order they were added; they are not given again.
std::vector<StartupNotice> take_startup_notices();

void reset_startup_notices_for_tests();

}  // namespace brind::app
