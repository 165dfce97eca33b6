#pragma once
// The probe's reader of an agent's standard output: the replies to its requests, one JSON
// object a line among whatever else the program prints.

#include <nlohmann/json_fwd.hpp>

#include "platform/channel.hpp"
#include "platform/process.hpp"

namespace brind::bridge {

// Thread body: reads lines (8 MiB cap) until the end of the stream or a read error and sends
// every object whose "type" is "response"; anything else (log text, other messages, a line
// cut by the cap) is skipped. Stops early once the receiver is gone; then closes the pipe.
void read_response_lines(process::UniqueFd out, runtime::Sender<nlohmann::json> sender);

}  // namespace brind::bridge
