#pragma once
// Things the user should hear about once at start, collected by the setup sequence and
// handed to the page by the `startup_notices` command: each notice is given out once per
// process, so a page that reloads does not show it again. Set-up keeps the one list of the
// process in its services; tests build their own.

#include <filesystem>
#include <mutex>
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

// Any thread.
class StartupNotices {
public:
    void add(StartupNotice notice);
    // The notices not yet taken, in the order they were added; they are not given again.
    std::vector<StartupNotice> take();

private:
    std::mutex mutex_;  // guards pending_
    std::vector<StartupNotice> pending_;
};

}  // namespace brind::app
