#pragma once
// The native-messaging host manifests that let the browsers start this program as the host
// of the extension, one in each supported browser's NativeMessagingHosts folder under HOME.

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::chrome {

// The browsers' configuration folders below HOME, in the order they are served.
inline constexpr std::string_view k_browser_config_folders[] = {
    ".config/google-chrome", ".config/BraveSoftware/Brave-Browser", ".config/microsoft-edge", ".config/chromium"};

// Writes the manifest into every present browser's host folder (Google Chrome's when none is
// present) and answers the main manifest's path. `extra_id` is one more extension id to allow;
// `built_in_ids` are the build's own.
Result<std::string> register_chrome_native_host(std::optional<std::string> extra_id,
                                                const std::vector<std::string>& built_in_ids);
Result<std::string> register_chrome_native_host(std::optional<std::string> extra_id);

// The host folders of the browsers whose configuration folder exists below HOME.
std::vector<std::filesystem::path> find_browser_host_folders();

// Stores `bytes` at `path` unless the file already holds exactly them; a changed file is
// replaced whole, never left half written.
Result<void> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// At start-up: registers when some supported browser is present; a failure is one line on
// standard error.
void register_chrome_host_at_startup();

}  // namespace brind::chrome
