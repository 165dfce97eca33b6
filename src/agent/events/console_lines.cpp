#include "agent/events/console_lines.hpp"

#include <utility>

#include "agent/events/event_emitter.hpp"

namespace brind::agent {

void forward_console_line(EventEmitter& events, std::string_view session_id, std::string_view stream,
                          std::string_view line) {
    events.emit(AgentEvent{std::string(session_id), AgentEvent::ConsoleLine{std::string(stream), std::string(line)}});
}

tools::OutputSink console_line_sink(std::shared_ptr<EventEmitter> events, std::string session_id) {
    return [events = std::move(events), session_id = std::move(session_id)](std::string_view stream,
                                                                             std::string_view line) {
        if (events) forward_console_line(*events, session_id, stream, line);
    };
}

}  // namespace brind::agent
