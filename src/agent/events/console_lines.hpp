#pragma once
// The callback through which a run shows lines of console output on the page: each call
// becomes a `console_line` event of the run's session.

#include <memory>
#include <string>
#include <string_view>

#include "tools/call/tool_context.hpp"

namespace brind::agent {

class EventEmitter;

// Shows console output as a `console_line` event of the session, with the stream's name
// ("stdout", "stderr"). `line` may hold several lines joined by line feeds when the runner
// passes on a batch.
void forward_console_line(EventEmitter& events, std::string_view session_id, std::string_view stream,
                          std::string_view line);

// The same bound to a run's emitter and session, as the sink a tool call writes its output
// lines to. It keeps the emitter alive as long as it lives.
tools::OutputSink console_line_sink(std::shared_ptr<EventEmitter> events, std::string session_id);

}  // namespace brind::agent
