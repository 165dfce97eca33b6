#include "search/research_plan.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search/citation_text.hpp"

#include <algorithm>

namespace brind::search {

namespace {

constexpr std::string_view k_language_sentence = "Write in the student's language, and never switch languages part way.";

std::size_t round10(std::size_t x) { return (x + 5) / 10 * 10; }

std::size_t target_words(ReportLength length) {
    switch (length) {
        case ReportLength::short_: return 1000;
        case ReportLength::standard: return 1500;
        case ReportLength::long_: return 2000;
    }
    return 1500;
}

std::string writing_instruction(const WordTargets& w, std::size_t citable_sources) {
    std::string few;
    if (citable_sources >= 1 && citable_sources <= 3)
        few = " Start with one short italic line, in the report's language, saying only that " +
              std::to_string(citable_sources) + (citable_sources == 1 ? " source was" : " sources were") +
              " found and that the student should add more.";
    return "Write the report now, from these notes only. Write `# ` and the title, then an introduction, then one `##` "
           "section for each section above in the same order, then a conclusion. A section marked ok false has no "
           "notes: keep it short and make nothing up. Aim for about " +
           std::to_string(w.whole) + " words in all: about " + std::to_string(w.introduction) +
           " words for the introduction, no more than " + std::to_string(w.section) +
           " words for each `##` section, and no more than " + std::to_string(w.conclusion) +
           " words for the conclusion. Stop before " + std::to_string(w.stop_before) +
           " words; the References the app adds do not count. Put a tag after every fact taken from the notes, and "
           "cite only tags that appear in the notes. Write tags only as [S3] or [S3, S7]: no page numbers, at most 5 "
           "tags in one bracket. Write no References or source list: the app adds it. " +
           std::string(k_language_sentence) + few;
}

std::string escaped_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '[' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace
std::string escaped_address(std::string_view url);
namespace {

std::string source_link(const ResearchSource& s) {
    std::string_view label = s.url;
    if (s.site && !text::trim(*s.site).empty()) label = *s.site;
    if (s.title && !text::trim(*s.title).empty()) label = *s.title;
    return "[" + escaped_label(label) + "](" + escaped_address(s.url) + ")";
}

// The links of a tag's ids, or nothing (and no blank left) when none names a source.
void append_tag_links(const std::vector<std::string>& ids, const std::vector<ResearchSource>& sources, std::string& out) {
    std::vector<std::string> links;
    for (const std::string& id : ids) {
        const auto it = std::ranges::find(sources, id, &ResearchSource::id);
        if (it != sources.end()) links.push_back(source_link(*it));
    }
    if (links.empty())
        trim_end_blanks(out);
    else
        out += text::join(links, ", ");
}

}  // namespace

std::string escaped_address(std::string_view url) {
    std::string out;
    for (char c : url) {
        if (c == '(')
            out += "%28";
        else if (c == ')')
            out += "%29";
        else
            out += c;
    }
    return out;
}

Result<ResearchPlan> validate_research_plan(const nlohmann::json& arguments) {
    ResearchPlan plan;
    auto title = get_trimmed_string(arguments, "title");
    if (!title) return fail("The plan needs a title for the report. Call research_plan again with a title.");
    plan.title = std::move(*title);
    const nlohmann::json* sections = json::member(arguments, "sections");
    const std::size_t count = sections && sections->is_array() ? sections->size() : 0;
    if (count < k_min_plan_sections || count > k_max_plan_sections) {
        const std::string lo = std::to_string(k_min_plan_sections), hi = std::to_string(k_max_plan_sections);
        return fail("The plan needs " + lo + " to " + hi + " sections; you gave " + std::to_string(count) +
                    ". Call research_plan again with " + lo + " to " + hi + ".");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const nlohmann::json& section = (*sections)[i];
        auto heading = get_trimmed_string(section, "heading");
        auto brief = get_trimmed_string(section, "brief");
        if (!heading || !brief)
            return fail("Section " + std::to_string(i + 1) +
                        " needs both a heading and a brief. Call research_plan again with a heading and a brief for "
                        "every section.");
        plan.sections.push_back({std::move(*heading), std::move(*brief)});
    }
    return plan;
}

WordTargets report_word_targets(ReportLength length, std::size_t section_count) {
    const std::size_t t = target_words(length);
    const std::size_t n = std::max<std::size_t>(section_count, 1);
    return WordTargets{t, round10(t / 8), round10(t * 255 / 400 / n), round10(t * 85 / 800), t * 115 / 100};
}

std::string build_research_report_rules(const ResearchPlan& plan, const std::vector<SectionResult>& sections,
                                        std::size_t citable_sources, ReportLength length) {
    nlohmann::json list = nlohmann::json::array();
    for (const SectionResult& s : sections)
        list.push_back(nlohmann::json{{"heading", s.heading}, {"ok", s.ok}, {"notes", s.notes}});
    const std::string next =
        citable_sources == 0
            ? "Write no report. In one short paragraph, say that the topic found no usable sources and suggest a "
              "clearer topic. " +
                  std::string(k_language_sentence)
            : writing_instruction(report_word_targets(length, plan.sections.size()), citable_sources);
    const nlohmann::json rules{{"title", plan.title}, {"sections", std::move(list)}, {"sources", citable_sources},
                               {"next", next}};
    return json::to_compact(rules);
}

std::string merge_research_notes(std::string_view notes, const std::vector<ResearchSource>& sources) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t close = notes.find(']', pos);
        if (close == std::string_view::npos) break;
        const std::size_t open = notes.substr(pos, close - pos).rfind('[');
        if (open == std::string_view::npos) {
            out += notes.substr(pos, close + 1 - pos);
            pos = close + 1;
            continue;
        }
        const std::size_t at = pos + open;
        out += notes.substr(pos, at - pos);
        const std::string_view body = notes.substr(at + 1, close - at - 1);
        if (auto ids = parse_citation_marker_ids(body))
            append_tag_links(*ids, sources, out);
        else
            out += notes.substr(at, close + 1 - at);
        pos = close + 1;
    }
    // The rest holds no "]": a tag still open there was cut off and goes, with its blank.
    ResearchStream rest;
    {
        const std::string_view tail = notes.substr(pos);
        for (std::size_t i = 0; i < tail.size();) {
            const std::size_t len = text::decode_char(tail, i).len;
            step_citation_marker(rest, tail.substr(i, len), out);
            i += len;
        }
    }
    if (!rest.marker.empty()) trim_end_blanks(out);
    return out;
}

std::string write_research_fallback(ResearchMaterial& material,
                                    const std::vector<std::pair<std::string, std::string>>& sections) {
    std::lock_guard lock(material.mutex);
    std::vector<std::string> blocks;
    for (const auto& [heading, notes] : sections) {
        const std::string_view trimmed = text::trim(notes);
        if (trimmed.empty()) continue;
        blocks.push_back("### " + heading + "\n\n" + merge_research_notes(trimmed, material.sources));
    }
    if (blocks.empty()) return {};
    return "Notes gathered before the report stopped:\n\n" + text::join(blocks, "\n\n");
}

}  // namespace brind::search
