#include "platform/result.hpp"

#include <cstring>

namespace brind {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(std::string what, int errnum) {
    return Error(std::move(what), Error(os_error_text(errnum)));
}

}  // namespace brind
