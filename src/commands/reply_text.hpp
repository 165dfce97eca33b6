#pragma once
// The text a failed command answers the page with.

#include "platform/result.hpp"

#include <string>

namespace brind::commands {

// The error and each cause beneath it, joined by ": ", so the page sees why a call failed
// ("rename a -> b: Is a directory (os error 21)"), not only what failed. A cause the text
// already holds (an outer message that quotes it) is not repeated.
std::string reply_text(const Error& error);

}  // namespace brind::commands
