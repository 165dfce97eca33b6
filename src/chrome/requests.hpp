#pragma once
// Requests to the browser extension and the messages that come back from it.

#include "chrome/link.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::chrome {

// The waits of a request, on the process clock.
inline constexpr std::chrono::milliseconds k_link_wait_slice{250};
inline constexpr std::chrono::milliseconds k_answer_wait_slice{150};
inline constexpr std::chrono::seconds k_answer_limit{45};
inline constexpr std::chrono::seconds k_link_wait_limit{240};
inline constexpr std::chrono::seconds k_not_now_hold{45};

extern const char* const k_not_connected_text;
extern const char* const k_not_now_text;
extern const char* const k_too_large_text;
extern const char* const k_chrome_advice_text;

// Sends one request (action and args on behalf of chat `session`) on the current link and
// waits for its answer: the answer's result, or a sentence for the model. With
// `wait_for_link`, a missing link shows the connect card and waits for the user. Blocks the
// calling thread.
Result<nlohmann::json> ask_chrome_extension(const std::string& session, const std::string& action,
                                            const nlohmann::json& args, const runtime::CancelFlag& stop,
                                            bool wait_for_link);

// One message from the extension: an answer for a waiting request, or a panel message for the
// page; anything else is dropped. `reply_link` is the link it came on, when known (neither
// kind is answered on it).
void dispatch_extension_message(const nlohmann::json& message, const std::optional<FrameSender>& reply_link = std::nullopt);

// The configuration folder (one of k_browser_config_folders, in that order) of the first
// browser under HOME with a profile that holds the product's extension: from the store, or the
// folder that ships with the program loaded by hand once its id is allowed; none otherwise.
std::optional<std::string> browser_with_extension();

// Whether some browser the host registration serves has the extension.
bool is_extension_installed();

// Starts request numbering again from the clock, for tests.
void reset_request_ids_for_tests();

}  // namespace brind::chrome
