#pragma once
// The application's end of the link: the listener on chrome.sock in the data folder. Only a
// host run by this user that proves it read this start's secret (chrome.token beside the
// socket) and names one of this build's extension origins becomes the link; a same-user
// process that can read the data folder stays inside the trust boundary.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brind::chrome {

// How long a connection has to send its hello.
inline constexpr std::chrono::seconds k_hello_limit{2};

struct ChromeListenerConfig {
    std::filesystem::path data_dir;
    // The start-up log, for the one line a failure writes.
    std::function<void(std::string_view)> log;
    // The extension ids whose origins may say hello, beside those registered in `data_dir`.
    std::vector<std::string> allowed_ids;
};

// A running listener. The program keeps its listener for its whole life; tests stop theirs.
class ChromeListener {
public:
    virtual ~ChromeListener() = default;
    // Closes the listening socket and every connection, and waits for their threads.
    virtual void stop() = 0;
};

// Starts listening on a thread of its own and returns at once. When the folder, the socket,
// the secret or the listen fails, "chrome bridge: not listening ({e})" goes to the log and
// the program runs on without the link.
std::shared_ptr<ChromeListener> serve_chrome_socket(ChromeListenerConfig config);

}  // namespace brind::chrome
