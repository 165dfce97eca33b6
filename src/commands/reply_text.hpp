#pragma once
// The text a failed command answers the page with.

#include "platform/result.hpp"

#include <string>

namespace brind::commands {

// The error and each cause beneath it, so the page sees why a call failed ("rename a -> b:
// Is a directory (os error 21)"), not only what failed: joined by ": ", or by a blank after a
// message that ends as a sentence does. A cause the text already holds (an outer message that
// quotes it) is not repeated.
std::string reply_text(const Error& error);

}  // namespace brind::commands
