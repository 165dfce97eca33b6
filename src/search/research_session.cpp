#include "search/research_session.hpp"

#include "platform/text.hpp"
#include "search/author_names.hpp"
#include "search/citation_text.hpp"
#include "search/citations.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace brind::search {

namespace {

constexpr std::array<std::string_view, 9> k_heading_phrases = {
    "references", "reference list", "sources",        "bibliography",  "works cited",
    "sanggunian", "mga sanggunian", "talasanggunian", "mga pinagkunan"};

bool is_separator(char32_t c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }
bool is_marker_char(char32_t c) { return c == 'S' || c == 's' || (c >= '0' && c <= '9') || is_separator(c); }

std::string_view strip_heading_start(std::string_view line) {
    while (!line.empty() && (line[0] == '\t' || line[0] == ' ' || line[0] == '#' || line[0] == '*')) line.remove_prefix(1);
    return line;
}

std::string_view strip_end(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Moves the trailing white space of `out` into `held` and returns the rest.
std::string hand_out(std::string& out, std::string& held) {
    const std::size_t keep = text::trim_end(out).size();
    held = out.substr(keep);
    out.resize(keep);
    return std::move(out);
}

void feed_char(ResearchStream& st, std::string_view piece, std::string& out) {
    if (st.dropping) return;
    if (st.at_line_start && piece == "\n") {
        if (is_references_heading(st.held_line)) {
            st.dropping = true;
            st.held_line.clear();
            out.resize(text::trim_end(out).size());
        } else {
            replay_held_citation_text(st, out);
            step_citation_marker(st, piece, out);
        }
    } else if (st.at_line_start) {
        st.held_line += piece;
        if (st.held_line.size() > k_held_line_max_bytes || !may_become_references_heading(st.held_line)) {
            st.at_line_start = false;
            replay_held_citation_text(st, out);
        }
    } else {
        step_citation_marker(st, piece, out);
        st.at_line_start = piece == "\n";
    }
}

void feed_text(ResearchStream& st, std::string_view bytes, std::string& out) {
    for_each_char(bytes, [&](char32_t, std::string_view piece) { feed_char(st, piece, out); });
}

std::string rewrite_locked(ResearchStream& st, std::string_view chunk) {
    std::string out = std::move(st.held_tail);
    st.held_tail.clear();
    std::string bytes = std::move(st.partial_char);
    bytes += chunk;
    const std::size_t cut = text::incomplete_tail(bytes);
    st.partial_char = bytes.substr(bytes.size() - cut);
    bytes.resize(bytes.size() - cut);
    feed_text(st, bytes, out);
    std::string shown = hand_out(out, st.held_tail);
    st.emitted += shown;
    return shown;
}

std::vector<std::string> reference_entries(const ResearchStream& st) {
    std::vector<std::string> entries;
    if (st.style == CitationStyle::ieee) {
        std::size_t position = 0;
        while (auto entry = next_numbered_reference(st.cited_order, position, st.sources, st.style))
            entries.push_back(std::move(*entry));
    } else {
        for (const ResearchSource& s : st.sources)
            if (st.cited_set.contains(s.id)) entries.push_back(format_reference_entry(s, st.style));
    }
    return entries;
}

std::string finish_locked(ResearchStream& st) {
    if (!st.enabled) {
        st = ResearchStream{};
        return {};
    }
    std::string out = std::move(st.held_tail);
    st.held_tail.clear();
    if (!st.partial_char.empty()) feed_text(st, std::exchange(st.partial_char, {}), out);
    if (is_references_heading(st.held_line)) st.held_line.clear();
    replay_held_citation_text(st, out);
    render_in_text_citation(st, out);
    st.marker.clear();
    out.resize(text::trim_end(out).size());
    const std::vector<std::string> entries = reference_entries(st);
    if (!entries.empty()) {
        out += "\n\n## ";
        out += reference_heading(st.style);
        out += "\n\n";
        out += text::join(entries, "\n\n");
    }
    st = ResearchStream{};
    return out;
}

// The ids named in the markers of the research notes.
std::vector<std::string> ids_in_notes(const std::vector<SectionResult>& sections) {
    std::vector<std::string> ids;
    for (const SectionResult& section : sections) {
        const std::string_view notes = section.notes;
        for (std::size_t open = notes.find('['); open != std::string_view::npos; open = notes.find('[', open + 1)) {
            const std::size_t close = notes.find(']', open + 1);
            if (close == std::string_view::npos) break;
            if (auto found = parse_citation_marker_ids(notes.substr(open + 1, close - open - 1)))
                ids.insert(ids.end(), found->begin(), found->end());
        }
    }
    return ids;
}

struct ReportKeys {
    SourceCitation citation;
    std::string author_key;
    std::optional<int> year;
    std::string title_key;
    std::string in_text_author;
};

ReportKeys report_keys(const ResearchSource& source) {
    ReportKeys k{source_citation(source), {}, source.date ? find_four_digit_year(*source.date) : std::nullopt, {}, {}};
    k.author_key = title_sort_key(format_author_list(k.citation.authors, CitationStyle::apa));
    k.title_key = title_sort_key(k.citation.parts.title.value_or(""));
    k.in_text_author = format_in_text_author(k.citation.authors, CitationStyle::apa);
    return k;
}

struct ReportSources {
    std::vector<ResearchSource> sources;
    std::vector<SourceCitation> citations;
};

// Sorted for the reference list, with year letters for works that share author and year.
ReportSources report_sources(std::vector<ResearchSource> sources, const std::vector<std::string>& cited) {
    std::vector<ReportKeys> keys;
    keys.reserve(sources.size());
    for (const ResearchSource& s : sources) keys.push_back(report_keys(s));
    std::vector<std::size_t> order(sources.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        const ReportKeys& x = keys[a];
        const ReportKeys& y = keys[b];
        if (x.author_key != y.author_key) return x.author_key < y.author_key;
        if (x.year != y.year) return !x.year || (y.year && *x.year < *y.year);
        return x.title_key < y.title_key;
    });
    std::vector<ResearchSource> sorted;
    std::vector<SourceCitation> citations;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i : order) {
        sorted.push_back(std::move(sources[i]));
        citations.push_back(std::move(keys[i].citation));
        const ResearchSource& s = sorted.back();
        const bool in_notes = std::ranges::find(cited, s.id) != cited.end();
        pairs.emplace_back(in_notes ? keys[i].in_text_author : std::string(), in_notes ? source_year_text(s) : std::string());
    }
    std::map<std::pair<std::string, std::string>, std::size_t> totals, seen;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (std::ranges::find(cited, sorted[i].id) != cited.end()) ++totals[pairs[i]];
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (std::ranges::find(cited, sorted[i].id) == cited.end() || totals[pairs[i]] < 2) continue;
        const std::size_t k = seen[pairs[i]]++;
        sorted[i].year_suffix = static_cast<char>('a' + k % 26);
    }
    return ReportSources{std::move(sorted), std::move(citations)};
}

}  // namespace

void ResearchSession::take_snapshot() {
    std::lock_guard stream_lock(stream_mutex_);
    stream_.marker.clear();
    std::lock_guard slot_lock(snapshot_mutex_);
    snapshot_ = stream_;
}

void ResearchSession::restore_snapshot() {
    std::optional<ResearchStream> copy;
    {
        std::lock_guard slot_lock(snapshot_mutex_);
        copy = std::exchange(snapshot_, std::nullopt);
    }
    if (!copy) return;
    std::lock_guard stream_lock(stream_mutex_);
    stream_ = std::move(*copy);
}

ResearchStream ResearchSession::stream_copy() {
    std::lock_guard lock(stream_mutex_);
    return stream_;
}

std::string rewrite_research_stream(ResearchSession& session, std::string_view chunk) {
    std::lock_guard lock(session.stream_mutex_);
    if (!session.stream_.enabled) return std::string(chunk);
    return rewrite_locked(session.stream_, chunk);
}

std::string finish_research_stream(ResearchSession& session) {
    std::lock_guard lock(session.stream_mutex_);
    return finish_locked(session.stream_);
}

StreamEnd end_research_stream(ResearchSession& session) {
    std::lock_guard lock(session.stream_mutex_);
    StreamEnd end{session.stream_.enabled, session.stream_.emitted, {}};
    end.tail = finish_locked(session.stream_);
    return end;
}

void begin_research_report(ResearchSession& session, const std::vector<SectionResult>& sections, ReportList list) {
    const std::vector<std::string> cited = ids_in_notes(sections);
    std::vector<ResearchSource> citable;
    {
        std::lock_guard lock(session.material_.mutex);
        for (const ResearchSource& s : session.material_.sources)
            if (s.citable && (list == ReportList::all_citable || std::ranges::find(cited, s.id) != cited.end()))
                citable.push_back(s);
    }
    ReportSources report = report_sources(std::move(citable), cited);
    std::lock_guard lock(session.stream_mutex_);
    session.stream_ = ResearchStream{};
    session.stream_.sources = std::move(report.sources);
    session.stream_.citations = std::move(report.citations);
    session.stream_.enabled = true;
    session.stream_.at_line_start = true;
    session.stream_.style = session.style_;
}

void step_citation_marker(ResearchStream& st, std::string_view piece, std::string& out) {
    if (st.marker.empty()) {
        if (piece == "[") {
            st.marker = "[";
        } else {
            render_in_text_citation(st, out);
            out += piece;
        }
        return;
    }
    const std::string_view body = std::string_view(st.marker).substr(1);
    if (piece == "]") {
        if (auto ids = parse_citation_marker_ids(body)) {
            st.pending_ids.insert(st.pending_ids.end(), ids->begin(), ids->end());
        } else {
            render_in_text_citation(st, out);
            out += st.marker;
            out += ']';
        }
        st.marker.clear();
        return;
    }
    const char32_t c = piece.empty() ? 0 : text::decode_char(piece, 0).value;
    const bool tail_ok = c != '\n' && c != '[';
    bool accept = false;
    if (body.empty()) {
        accept = c == 'S' || c == 's';
    } else {
        // Plain index loops: this runs once per character of a streamed answer.
        std::size_t from = 0;
        while (from < body.size() && is_marker_char(static_cast<unsigned char>(body[from]))) ++from;
        if (from == body.size()) {
            if (is_marker_char(c)) {
                accept = st.marker.size() < k_marker_max_bytes;
            } else {
                std::size_t sep = 0;
                while (sep < body.size() && !is_separator(static_cast<unsigned char>(body[sep]))) ++sep;
                accept = sep != body.size() && parse_citation_marker_id(body.substr(0, sep)) && tail_ok;
            }
        } else {
            accept = text::char_count(body.substr(from)) < k_marker_tail_max_chars && tail_ok;
        }
    }
    if (accept) {
        st.marker += piece;
        return;
    }
    render_in_text_citation(st, out);
    out += st.marker;
    st.marker.clear();
    step_citation_marker(st, piece, out);
}

void replay_held_citation_text(ResearchStream& st, std::string& out) {
    const std::string held = std::exchange(st.held_line, {});
    for_each_char(held, [&](char32_t, std::string_view piece) { step_citation_marker(st, piece, out); });
}

bool may_become_references_heading(std::string_view line) {
    const std::string rest = text::unicode_lower(strip_heading_start(line));
    return std::ranges::any_of(k_heading_phrases, [&](std::string_view phrase) {
        if (phrase.starts_with(rest)) return true;
        if (!rest.starts_with(phrase)) return false;
        return std::ranges::all_of(std::string_view(rest).substr(phrase.size()), [](char c) {
            return c == '\t' || c == '\r' || c == ' ' || c == '*' || c == ':';
        });
    });
}

bool is_references_heading(std::string_view line) {
    std::string_view t = strip_end(strip_heading_start(line), "\t\r *");
    if (t.ends_with(':')) t = strip_end(t.substr(0, t.size() - 1), "\t *");
    if (t.empty()) return false;
    return text::is_one_of(text::unicode_lower(t), k_heading_phrases);
}

std::optional<std::string> parse_citation_marker_id(std::string_view token) {
    if (token.size() < 2 || (token[0] != 'S' && token[0] != 's')) return std::nullopt;
    if (!std::ranges::all_of(token.substr(1), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return "S" + std::string(token.substr(1));
}

std::optional<std::vector<std::string>> parse_citation_marker_ids(std::string_view body) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || is_separator(static_cast<unsigned char>(body[i]))) {
            if (i > start) pieces.push_back(body.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty()) return std::nullopt;
    auto first = parse_citation_marker_id(pieces[0]);
    if (!first) return std::nullopt;
    std::vector<std::string> ids{std::move(*first)};
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (auto id = parse_citation_marker_id(pieces[i])) ids.push_back(std::move(*id));
    return ids;
}

std::string_view reference_heading(CitationStyle style) {
    switch (style) {
        case CitationStyle::mla: return "Works Cited";
        case CitationStyle::chicago: return "Bibliography";
        default: return "References";
    }
}

}  // namespace brind::search
