#pragma once
// A research turn's session as the run's tool calls and model calls reach it: read pages
// become numbered sources, and the main agent's streamed answer passes the citation filter.

#include <memory>

#include "agent/step/tool_call_records.hpp"
#include "search/research_options.hpp"

namespace brind::agent {

std::shared_ptr<ResearchSession> make_research_session(search::CitationStyle style, search::ReportLength length);

}  // namespace brind::agent
