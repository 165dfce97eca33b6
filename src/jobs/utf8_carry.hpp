#pragma once
// Turns a stream of byte chunks into UTF-8 text: a character that one read cut short waits
// for the bytes of the next, and only bytes that can never become a character turn into
// U+FFFD. Used by the readers of background jobs and terminals.

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace brind::jobs {

class Utf8Carry {
public:
    // The text of `bytes` after what was held back, without a trailing unfinished character.
    std::string take(std::string_view bytes) {
        pending_.append(bytes);
        const std::size_t keep = text::incomplete_tail(pending_);
        std::string out = text::lossy_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
        pending_.erase(0, pending_.size() - keep);
        return out;
    }
    // The bytes of an unfinished character still held back (at most three).
    std::size_t held() const { return pending_.size(); }

private:
    std::string pending_;
};

}  // namespace brind::jobs
