#include "search/research_session.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brind::search {
namespace {

void capture_page(ResearchSession& session, const std::string& url, const std::string& author,
                  const std::string& title, const std::string& date) {
    const nlohmann::json result = {{"url", url}, {"title", title}, {"authors", {author}}, {"date", date}};
    capture_research_source(session.material(), json::to_compact(result));
}

// S1 Quenby 2021, S2 Tolliver 2020, S3 Varrick 2019, enabled for the report.
std::unique_ptr<ResearchSession> report_session(CitationStyle style = CitationStyle::apa) {
    auto session = std::make_unique<ResearchSession>(style, ReportLength::standard);
    capture_page(*session, "https://a.example/rain", "Alda Quenby", "Rain on Upland Farms", "2021-03-09");
    capture_page(*session, "https://b.example/soil", "Bram Tolliver", "Soil and Water Today", "2020");
    capture_page(*session, "https://c.example/crops", "Cyra Varrick", "Crops of the Dry Season", "2019");
    begin_research_report(*session, {});
    return session;
}

std::string feed_all(ResearchSession& session, const std::vector<std::string_view>& chunks) {
    std::string shown;
    for (std::string_view c : chunks) shown += rewrite_research_stream(session, c);
    return shown + finish_research_stream(session);
}

std::string run_whole(std::string_view answer, CitationStyle style = CitationStyle::apa) {
    auto session = report_session(style);
    return feed_all(*session, {answer});
}

const std::string k_q = "(Quenby, 2021)";
const std::string k_t = "(Tolliver, 2020)";
const std::string k_v = "(Varrick, 2019)";
const std::string k_ref_q = "Quenby, A. (2021, March 9). *Rain on Upland Farms*. https://a.example/rain";
const std::string k_ref_t = "Tolliver, B. (2020). *Soil and Water Today*. https://b.example/soil";
const std::string k_ref_v = "Varrick, C. (2019). *Crops of the Dry Season*. https://c.example/crops";
std::string refs(std::initializer_list<std::string> entries) {
    std::string out = "\n\n## References";
    for (const std::string& e : entries) out += "\n\n" + e;
    return out;
}

struct StreamCase {
    std::string answer;
    std::string expected;
};

std::vector<StreamCase> stream_cases() {
    const std::string unchanged = "[S1-S3], [S1: title], [see S1], [Source 1], [], [S] and [S 1] stay.";
    const std::string links = "See [Paper](https://x.example/p) and boxes [ ] and [x].";
    const std::string long_marker = "Long [S" + std::string(120, '1') + "] and more.";
    const std::string long_tail = "Tail [S1, " + std::string(30, 'p') + "] ends.";
    const std::string long_heading = "References" + std::string(60, ' ') + "x\nnext line";
    return {
        {"Rain falls [S1][S3].", "Rain falls (Quenby, 2021; Varrick, 2019)." + refs({k_ref_q, k_ref_v})},
        {"A [S1] [S3].", "A " + k_q + " " + k_v + "." + refs({k_ref_q, k_ref_v})},
        {"A [S1], [S3].", "A " + k_q + ", " + k_v + "." + refs({k_ref_q, k_ref_v})},
        {"A [s3].", "A " + k_v + "." + refs({k_ref_v})},
        {"A [S1; S2] b [S1,S2] c [S1 S2].",
         "A (Quenby, 2021; Tolliver, 2020) b (Quenby, 2021; Tolliver, 2020) c (Quenby, 2021; Tolliver, 2020)." +
             refs({k_ref_q, k_ref_t})},
        {"A [S1, p. 4] b [S1, S2-S4].", "A " + k_q + " b " + k_q + "." + refs({k_ref_q})},
        {unchanged, unchanged},
        {links, links},
        {"Code `[S2]` and\n```\nx = [S2]\n```", "Code `" + k_t + "` and\n```\nx = " + k_t + "\n```" + refs({k_ref_t})},
        {long_marker, long_marker},
        {long_tail, long_tail},
        {"Broken [S1\nline] here.", "Broken [S1\nline] here."},
        {"It ends [S2, S", "It ends"},
        {"Gone [S99]. Also [S07] and [S1, S99].", "Gone. Also and " + k_q + "." + refs({k_ref_q})},
        {"Body [S2].\n\n## References\n1. Junk [S1]\nMore junk", "Body " + k_t + "." + refs({k_ref_t})},
        {"Body [S2].  \r\n**Sources:**\r\n- x", "Body " + k_t + "." + refs({k_ref_t})},
        {"Body [S2].\nWorks Cited\n", "Body " + k_t + "." + refs({k_ref_t})},
        {"Body [S2].\n  Mga Sanggunian", "Body " + k_t + "." + refs({k_ref_t})},
        {"References\n[S1] only a list", ""},
        {"References and notes\nSources of error [S3] abound.",
         "References and notes\nSources of error " + k_v + " abound." + refs({k_ref_v})},
        {long_heading, long_heading},
        {"No citation at all.", "No citation at all."},
        {"Ends with blanks [S1].  \n\n \t", "Ends with blanks " + k_q + "." + refs({k_ref_q})},
        {"Blanks   between\n\n  lines [S3]\t.", "Blanks   between\n\n  lines " + k_v + "\t." + refs({k_ref_v})},
        {"Ünïcødé → [S1] “quoted” 日本語", "Ünïcødé → " + k_q + " “quoted” 日本語" + refs({k_ref_q})},
    };
}

TEST(CitationStream, EdgeCases) {
    for (const StreamCase& c : stream_cases()) EXPECT_EQ(run_whole(c.answer), c.expected) << c.answer;
}

// Where the model's stream is cut makes no difference to what comes out.
std::vector<std::size_t> char_boundaries(std::string_view s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
    at.push_back(s.size());
    return at;
}

// One test per case, so that the cases run side by side.
class CitationStreamSplits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CitationStreamSplits, AnySplitGivesTheSameOutput) {
    std::mt19937 rng(20240611 + static_cast<unsigned>(GetParam()));
    const std::vector<StreamCase> cases = stream_cases();
    {
        const StreamCase& c = cases[GetParam()];
        const std::string_view a = c.answer;
        const std::vector<std::size_t> cuts = char_boundaries(a);
        for (std::size_t cut : cuts) {
            auto session = report_session();
            ASSERT_EQ(feed_all(*session, {a.substr(0, cut), a.substr(cut)}), c.expected) << c.answer << " @" << cut;
        }
        for (int round = 0; round < 200; ++round) {
            std::vector<std::string_view> chunks;
            std::size_t from = 0;
            for (std::size_t i = 1; i < cuts.size(); ++i) {
                // Every tenth round cuts after every character, the others at random places.
                const bool cut_here = rng() % 3 == 0 || round % 10 == 0;
                const std::size_t at = cuts[i];
                if (cut_here) {
                    chunks.push_back(a.substr(from, at - from));
                    from = at;
                }
            }
            chunks.push_back(a.substr(from));
            auto session = report_session();
            ASSERT_EQ(feed_all(*session, chunks), c.expected) << c.answer << " round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CitationStreamSplits, ::testing::Range<std::size_t>(0, stream_cases().size()));

TEST(CitationStream, CutsInsideACharacterAreMended) {
    const std::string answer = "Cité [S1] — ok";
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
        auto session = report_session();
        EXPECT_EQ(feed_all(*session, {std::string_view(answer).substr(0, cut), std::string_view(answer).substr(cut)}),
                  "Cité " + k_q + " — ok" + refs({k_ref_q}));
    }
}

TEST(CitationStream, RetriedAttemptStartsFromTheSnapshot) {
    const std::string clean = feed_all(*report_session(), {"Intro [S1]. ", "More [S3] and [S2]."});

    auto session = report_session();
    std::string shown;
    session->take_snapshot();
    shown += rewrite_research_stream(*session, "Intro [S1]. ");
    // The next attempt streams into a marker and is thrown away.
    session->take_snapshot();
    const std::string discarded = rewrite_research_stream(*session, "Other [S2] text [S3, ");
    EXPECT_FALSE(discarded.empty());
    session->restore_snapshot();
    session->take_snapshot();
    shown += rewrite_research_stream(*session, "More [S3] and [S2].");
    const StreamEnd end = end_research_stream(*session);
    EXPECT_TRUE(end.enabled);
    EXPECT_EQ(end.emitted, shown);
    EXPECT_EQ(shown + end.tail, clean);

    // A snapshot taken inside an open marker drops the marker.
    auto open = report_session();
    std::string out = rewrite_research_stream(*open, "Cut [S1");
    open->take_snapshot();
    out += rewrite_research_stream(*open, "Next [S2].");
    out += finish_research_stream(*open);
    EXPECT_EQ(out, "Cut " + std::string("Next ") + k_t + "." + refs({k_ref_t}));
}

TEST(CitationStream, DisabledStreamPassesThrough) {
    ResearchSession session(CitationStyle::apa, ReportLength::short_);
    EXPECT_EQ(rewrite_research_stream(session, "Text [S1]  "), "Text [S1]  ");
    const StreamEnd end = end_research_stream(session);
    EXPECT_FALSE(end.enabled);
    EXPECT_EQ(end.tail, "");
    // A finished stream is empty and off again.
    auto used = report_session();
    rewrite_research_stream(*used, "A [S1].");
    finish_research_stream(*used);
    EXPECT_EQ(used->stream_copy(), ResearchStream{});
    EXPECT_EQ(rewrite_research_stream(*used, "[S1] "), "[S1] ");
}

TEST(CitationStream, StylesOfTheReferenceSection) {
    EXPECT_EQ(run_whole("A [S3] b [S1][S2].", CitationStyle::ieee),
              "A [1] b [2], [3].\n\n## References\n\n"
              "[1] C. Varrick, \"Crops of the Dry Season,\" 2019. [Online]. Available: https://c.example/crops\n\n"
              "[2] A. Quenby, \"Rain on Upland Farms,\" Mar. 9, 2021. [Online]. Available: https://a.example/rain\n\n"
              "[3] B. Tolliver, \"Soil and Water Today,\" 2020. [Online]. Available: https://b.example/soil");
    EXPECT_TRUE(run_whole("A [S1].", CitationStyle::mla).ends_with("\n\n## Works Cited\n\nQuenby, Alda. \"Rain on Upland "
                                                                   "Farms.\" 9 Mar. 2021, https://a.example/rain."));
    EXPECT_TRUE(run_whole("A [S1].", CitationStyle::chicago).find("\n\n## Bibliography\n\n") != std::string::npos);
}

TEST(CitationStream, ReportOrderAndYearLetters) {
    ResearchSession session(CitationStyle::apa, ReportLength::long_);
    capture_page(session, "https://a.example/2", "Alda Quenby", "Zeta Notes", "2021");
    capture_page(session, "https://wikipedia.org/wiki/Rain", "Anyone", "Rain", "2021");
    capture_page(session, "https://a.example/1", "Alda Quenby", "Alpha Notes", "2021");
    capture_page(session, "https://a.example/0", "Alda Quenby", "Undated Notes", "");
    capture_page(session, "https://a.example/3", "Alda Quenby", "Not In Notes", "2021");
    capture_page(session, "https://b.example/1", "Bram Aldous", "Other", "2019");
    begin_research_report(session, {{"One", true, "Fact [S1]. Fact [S2; S3]."}, {"Two", false, "Fact [x S4] and [x [S9]."}});
    const ResearchStream stream = session.stream_copy();
    std::vector<std::string> order;
    for (const ResearchSource& s : stream.sources)
        order.push_back(s.id + (s.year_suffix ? std::string(1, *s.year_suffix) : std::string()));
    // Aldous before Quenby; the undated first; then by title. Only the works named in the
    // notes that share author and year get letters.
    EXPECT_EQ(order, (std::vector<std::string>{"S5", "S3", "S2a", "S4", "S1b"}));
    EXPECT_TRUE(stream.enabled);
    EXPECT_TRUE(stream.at_line_start);
    EXPECT_EQ(stream.style, CitationStyle::apa);

    std::string shown = rewrite_research_stream(session, "Notes [S1][S2].");
    shown += finish_research_stream(session);
    EXPECT_TRUE(shown.starts_with("Notes (Quenby, 2021a; Quenby, 2021b).\n\n## References\n\nQuenby, A. (2021a). *Alpha "
                                  "Notes*."))
        << shown;
}

TEST(CitationStream, HeadingsAndIds) {
    for (std::string_view yes : {"References", "## Sources", "**Works Cited:**", "Reference list:", "Mga Sanggunian",
                                 "  ### BIBLIOGRAPHY **  :", "references\r"})
        EXPECT_TRUE(is_references_heading(yes)) << yes;
    for (std::string_view no : {"References (APA)", "Sources used", "Bibliography - books", "", "##", "Referencess"})
        EXPECT_FALSE(is_references_heading(no)) << no;
    EXPECT_TRUE(may_become_references_heading("## Ref"));
    EXPECT_TRUE(may_become_references_heading("**Sources:** "));
    EXPECT_TRUE(may_become_references_heading("# "));
    EXPECT_FALSE(may_become_references_heading("Sources of"));
    EXPECT_EQ(parse_citation_marker_ids("S1, s07;S2 x S3"), (std::vector<std::string>{"S1", "S07", "S2", "S3"}));
    EXPECT_EQ(parse_citation_marker_ids("S1, S1"), (std::vector<std::string>{"S1", "S1"}));
    EXPECT_EQ(parse_citation_marker_ids("x S1"), std::nullopt);
    EXPECT_EQ(parse_citation_marker_ids(" , "), std::nullopt);
    EXPECT_EQ(parse_citation_marker_id("S"), std::nullopt);
    EXPECT_EQ(parse_citation_marker_id("S1a"), std::nullopt);
    EXPECT_EQ(parse_citation_marker_id("s12"), "S12");
}

// A very long answer fed a character at a time never makes a buffer grow past its bound.
TEST(CitationStream, BuffersStayBounded) {
    auto session = report_session();
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"word ",   "[S1] ",         "[S2, S3]", "[S1, p. 12] ", "\n",
                                             "## Ref",  "[S" + std::string(90, '1'), "[S1, aaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                             "\t  ",   "Sources of", "é", "[", "]", "[S1\n"};
    std::string answer;
    while (answer.size() < 2'000'000) answer += pieces[rng() % pieces.size()];
    std::size_t shown = 0;
    std::size_t i = 0;
    for (std::size_t at : char_boundaries(answer)) {
        if (at == answer.size()) break;
        const std::size_t len = text::decode_char(answer, at).len;
        shown += rewrite_research_stream(*session, std::string_view(answer).substr(at, len)).size();
        if (++i % 9973 == 0) {
            const ResearchStream s = session->stream_copy();
            EXPECT_LE(s.held_line.size(), k_held_line_max_bytes + 4);
            EXPECT_LE(s.marker.size(), k_marker_max_bytes + 4 * k_marker_tail_max_chars);
            EXPECT_LE(s.held_tail.size(), 16u);
            EXPECT_EQ(s.emitted.size(), shown);
        }
    }
    EXPECT_GT(shown, 1'000'000u);
}

}  // namespace
}  // namespace brind::search
