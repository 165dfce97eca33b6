#pragma once
// The native-messaging host: the mode the browser starts this program in. It relays frames
// between the extension (standard input and output) and the running application (chrome.sock
// in the data folder), and tells the extension whether the application is reachable.

#include <chrono>
#include <string>
#include <vector>

namespace brind::chrome {

// The pause between connection attempts.
inline constexpr std::chrono::seconds k_host_reconnect_pause{2};

// Runs the host for the program's arguments and ends the process, always with status 0. A
// host started without one of this build's extension origins among them exits at once.
[[noreturn]] void run_chrome_native_host(const std::vector<std::string>& args);

}  // namespace brind::chrome
