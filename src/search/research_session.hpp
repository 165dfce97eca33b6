#pragma once
// The shared record of one research turn, and the filter its streamed answer passes
// through: source markers such as [S1] or [S2, S5] become in-text citations of the turn's
// style, the model's own reference section is dropped, and the list of the cited sources is
// appended at the end. The output, taken whole, does not depend on how the answer was cut
// into chunks.
//
// Locks: the material has its own. The stream's lock is taken before the snapshot slot's
// (taking a snapshot); a restore takes the slot's alone, lets it go, then the stream's.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/research_options.hpp"
#include "search/research_sources.hpp"
#include "search/research_stream.hpp"

namespace brind::search {

// One plan section's outcome, in plan order.
struct SectionResult {
    std::string heading;
    bool ok = false;
    std::string notes;
};

// Which sources the report's reference list may name: every citable one, or only those the
// sections' notes cite (a report that may cite only what its helpers used).
enum class ReportList { all_citable, cited };

// What the run reads at the end of the turn, under one hold of the stream's lock.
struct StreamEnd {
    bool enabled = false;
    std::string emitted;  // all text handed out before the finish
    std::string tail;     // what the finish returned
};

class ResearchSession {
public:
    ResearchSession(CitationStyle style, ReportLength length) : style_(style), length_(length) {}

    CitationStyle style() const { return style_; }
    ReportLength length() const { return length_; }
    ResearchMaterial& material() { return material_; }

    // Start of a model-call attempt: an open marker is dropped, the stream copied aside.
    void take_snapshot();
    // The attempt's text was thrown away: the stream goes back to the copy, if there is one.
    void restore_snapshot();

    // A copy of the stream, read under its lock (for tests and the end of the turn).
    ResearchStream stream_copy();

private:
    friend std::string rewrite_research_stream(ResearchSession&, std::string_view);
    friend std::string finish_research_stream(ResearchSession&);
    friend StreamEnd end_research_stream(ResearchSession&);
    friend void begin_research_report(ResearchSession&, const std::vector<SectionResult>&, ReportList);

    const CitationStyle style_;
    const ReportLength length_;
    ResearchMaterial material_;
    std::mutex stream_mutex_;  // before snapshot_mutex_
    ResearchStream stream_;
    std::mutex snapshot_mutex_;
    std::optional<ResearchStream> snapshot_;
};

// Feeds one chunk of answer text and returns what may be shown now (possibly nothing).
std::string rewrite_research_stream(ResearchSession& session, std::string_view chunk);
// Ends the answer: the text still held, the last citation and the reference section; the
// stream is left empty and disabled.
std::string finish_research_stream(ResearchSession& session);

// What the run reads at the end of the turn: whether the stream was on, what it handed out,
// and the finish's tail, all under one hold of the stream's lock.
StreamEnd end_research_stream(ResearchSession& session);

// Orders the citable sources for the reference list, gives year letters to the works that
// share an author and a year, and enables the stream.
void begin_research_report(ResearchSession& session, const std::vector<SectionResult>& sections,
                           ReportList list = ReportList::all_citable);

// The parts of the filter, also used on their own (merging research notes).
void step_citation_marker(ResearchStream& stream, std::string_view ch, std::string& out);
void replay_held_citation_text(ResearchStream& stream, std::string& out);
bool is_references_heading(std::string_view line);
// Whether a line being held may still turn out to be a references heading.
bool may_become_references_heading(std::string_view line);
std::optional<std::vector<std::string>> parse_citation_marker_ids(std::string_view body);
std::optional<std::string> parse_citation_marker_id(std::string_view token);

// "References", "Works Cited" or "Bibliography".
std::string_view reference_heading(CitationStyle style);

}  // namespace brind::search
