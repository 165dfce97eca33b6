#pragma once
// A mobile project's development server: one per process, started from the project's own
// Expo tools in a process group of its own, with two readers of its output and a watcher of
// its end. Each start is a numbered run; the readers, the watcher and the manifest poll of a
// run touch only that run, so what an earlier run's leftover processes print never reaches a
// later one. Events go to the page as "expo": {kind "line", text}, {kind "url", url} and
// {kind "exit", code (null when a signal ended it)}.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brind::shell {
class App;
}

namespace brind::pane {

inline constexpr std::uint16_t k_expo_port = 8081;
// The tunnel's package, pinned: installing it runs the registry's install scripts.
inline constexpr std::string_view k_expo_tunnel_package = "@expo/ngrok@4.1.3";
inline constexpr std::size_t k_expo_log_lines = 300;
inline constexpr std::chrono::milliseconds k_expo_watch_period{700};
// How long a server that ended gives its output readers to hand on what it wrote before the
// exit is sent; only a process left in its group, holding the pipes open, makes it wait that long.
inline constexpr std::chrono::milliseconds k_expo_drain_limit{1000};
inline constexpr std::chrono::milliseconds k_manifest_retry_pause{2000};
inline constexpr std::chrono::milliseconds k_manifest_read_limit{10000};
inline constexpr int k_manifest_attempts = 10;

inline constexpr std::string_view k_not_expo_text = "This project is not an Expo app (its package.json has no \"expo\").";
inline constexpr std::string_view k_expo_tools_missing_text =
    "This project's Expo tools are not installed yet: run npm install in the project first.";
inline constexpr std::string_view k_expo_start_failed_prefix = "Could not start Expo: ";

// What the server's parts take from the build; tests shorten the waits and point the
// addresses at their own.
struct ExpoSettings {
    // Any public IPv4 address: only the route towards it is asked for.
    std::string lan_probe_address = "8.8.8.8";
    // What the public host of the Expo tunnel ends with.
    std::string tunnel_host_suffix = ".exp.direct";
    std::chrono::milliseconds watch_period = k_expo_watch_period;
    std::chrono::milliseconds drain_limit = k_expo_drain_limit;
    std::chrono::milliseconds manifest_retry_pause = k_manifest_retry_pause;
    std::chrono::milliseconds manifest_read_limit = k_manifest_read_limit;
    int manifest_attempts = k_manifest_attempts;
};

struct ExpoEnv {
    shell::App* app = nullptr;  // null: no page to tell
    std::shared_ptr<const ExpoSettings> settings;  // null: the defaults
};

// Whether `folder`'s package.json names "expo" in its top-level "dependencies" object, or
// else in "devDependencies". A missing or unreadable file, or one that does not parse, is no.
bool is_expo_project(const std::filesystem::path& folder);

// The shell line a start runs in the project folder.
std::string expo_start_line(const std::filesystem::path& folder, bool tunnel);

// Stops any running server and starts a new run in `folder` (not for a folder that is not an
// Expo app or lacks its own Expo tools: those leave a running server alone).
Result<void> expo_start(const ExpoEnv& env, const std::filesystem::path& folder, bool tunnel);

// {running, url, tunnel, root, log} of the running server, or of none.
nlohmann::ordered_json expo_status();

// Ends the running server with its whole process group, if there is one. No event is sent,
// and none of that run's is sent after this returns.
void stop_expo_server();

}  // namespace brind::pane
