#include "agent/step/research_seams.hpp"

#include "agent/events/stream_callbacks.hpp"
#include "search/research_session.hpp"

namespace brind::agent {

std::shared_ptr<ResearchSession> make_research_session(search::CitationStyle style, search::ReportLength length) {
    auto research = std::make_shared<ResearchSession>();
    research->session = std::make_shared<search::ResearchSession>(style, length);
    const std::shared_ptr<search::ResearchSession> session = research->session;
    research->capture_source = [session](std::string_view page_text) {
        return search::capture_research_source(session->material(), page_text);
    };
    auto hooks = std::make_shared<ResearchStreamHooks>();
    hooks->take_snapshot = [session] { session->take_snapshot(); };
    hooks->restore_snapshot = [session] { session->restore_snapshot(); };
    hooks->rewrite_stream = [session](std::string_view chunk) {
        return search::rewrite_research_stream(*session, chunk);
    };
    research->stream_hooks = std::move(hooks);
    return research;
}

}  // namespace brind::agent
