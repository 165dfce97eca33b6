#pragma once
// What the readers of streamed replies share beyond the line framing of platform/sse.

#include <string_view>

#include "llm/provider_errors.hpp"

namespace brind::llm {

// The error of a stream the reader gave up on because of what the server sent (a line past
// the size limit): "{label} stream was stopped: {why}". A plain error: asking again would
// only bring the same stream.
ProviderError stream_stopped(std::string_view label, const Error& why);

}  // namespace brind::llm
