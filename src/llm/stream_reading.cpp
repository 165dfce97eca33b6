#include "llm/stream_reading.hpp"

#include <string>

namespace brind::llm {

ProviderError stream_stopped(std::string_view label, const Error& why) {
    return Error(std::string(label) + " stream was stopped: " + why.message());
}

}  // namespace brind::llm
