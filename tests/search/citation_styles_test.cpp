#include "search/citations.hpp"
#include "research_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

constexpr CitationStyle k_all_styles[] = {CitationStyle::apa, CitationStyle::mla, CitationStyle::chicago,
                                          CitationStyle::ieee};

// The worked example: A to E as S1 to S5.
std::vector<ResearchSource> worked_sources() {
    return {
        test::source_record("S1", "https://journal.example/a", {"Alda Quenby"}, "Rainfall in Upland Farms",
                    "Upland Farm Journal", "2021-03-09"),
        test::source_record("S2", "https://journal.example/b", {"Alda Quenby", "Bram Tolliver"}, "Rainfall in Upland Farms",
                    "Upland Farm Journal", "2021-03-09"),
        test::source_record("S3", "https://journal.example/c", {"Alda Quenby", "Bram Tolliver", "Cyra Varrick"},
                    "Rainfall in Upland Farms", "Upland Farm Journal", "2021-03-09"),
        test::source_record("S4", "https://www.who.int/d", {}, "Title", std::nullopt, std::nullopt),
        test::source_record("S5", "https://rain.example/e", {}, "Rainfall in Upland Farms", std::nullopt, "2020"),
    };
}

std::string cite(ResearchStream& stream, std::vector<std::string> ids) {
    std::string out;
    stream.pending_ids = std::move(ids);
    render_in_text_citation(stream, out);
    EXPECT_TRUE(stream.pending_ids.empty());
    return out;
}

ResearchStream stream_of(std::vector<ResearchSource> sources, CitationStyle style) {
    ResearchStream s;
    s.sources = std::move(sources);
    s.style = style;
    return s;
}

TEST(CitationStyles, WorkedExampleInText) {
    const std::vector<std::vector<std::string>> expected = {
        // APA, MLA, Chicago, IEEE
        {"(Quenby, 2021)", "(Quenby)", "(Quenby 2021)", "[1]"},
        {"(Quenby & Tolliver, 2021)", "(Quenby and Tolliver)", "(Quenby and Tolliver 2021)", "[2]"},
        {"(Quenby et al., 2021)", "(Quenby et al.)", "(Quenby et al. 2021)", "[3]"},
        {"(World Health Organization, n.d.)", "(World Health Organization)", "(World Health Organization, n.d.)",
         "[4]"},
        {"(*Rainfall in Upland Farms*, 2020)", "(\"Rainfall in Upland Farms\")", "(\"Rainfall in Upland Farms\" 2020)",
         "[5]"},
    };
    const std::vector<std::string> both = {"(Quenby, 2021; Quenby & Tolliver, 2021)", "(Quenby; Quenby and Tolliver)",
                                           "(Quenby 2021; Quenby and Tolliver 2021)", "[1], [2]"};
    for (std::size_t s = 0; s < 4; ++s) {
        ResearchStream stream = stream_of(worked_sources(), k_all_styles[s]);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(cite(stream, {"S" + std::to_string(i + 1)}), expected[i][s]) << "style " << s << " source " << i;
        EXPECT_EQ(cite(stream, {"S1", "S2"}), both[s]) << "style " << s;
    }
}

TEST(CitationStyles, WorkedExampleEntries) {
    const std::vector<ResearchSource> sources = worked_sources();
    const std::string a = "https://journal.example/a", d = "https://www.who.int/d", e = "https://rain.example/e";
    const std::vector<std::vector<std::string>> expected = {
        {"Quenby, A. (2021, March 9). *Rainfall in Upland Farms*. Upland Farm Journal. " + a,
         "Quenby, Alda. \"Rainfall in Upland Farms.\" *Upland Farm Journal*, 9 Mar. 2021, " + a + ".",
         "Quenby, Alda. 2021. \"Rainfall in Upland Farms.\" Upland Farm Journal, March 9, 2021. " + a + ".",
         "A. Quenby, \"Rainfall in Upland Farms,\" *Upland Farm Journal*, Mar. 9, 2021. [Online]. Available: " + a},
        {"World Health Organization. (n.d.). *Title*. " + d, "World Health Organization. \"Title.\" " + d + ".",
         "World Health Organization. n.d. \"Title.\" " + d + ".",
         "World Health Organization, \"Title.\" [Online]. Available: " + d},
        {"*Rainfall in Upland Farms*. (2020). " + e, "\"Rainfall in Upland Farms.\" 2020, " + e + ".",
         "\"Rainfall in Upland Farms.\" 2020. " + e + ".",
         "\"Rainfall in Upland Farms,\" 2020. [Online]. Available: " + e},
    };
    const std::size_t rows[] = {0, 3, 4};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t s = 0; s < 4; ++s)
            EXPECT_EQ(format_reference_entry(sources[rows[r]], k_all_styles[s]), expected[r][s]) << r << "/" << s;

    const std::vector<std::vector<std::string>> begins = {
        {"Quenby, A., & Tolliver, B.", "Quenby, Alda, and Bram Tolliver.", "Quenby, Alda, and Bram Tolliver.",
         "A. Quenby and B. Tolliver,"},
        {"Quenby, A., Tolliver, B., & Varrick, C.", "Quenby, Alda, et al.",
         "Quenby, Alda, Bram Tolliver, and Cyra Varrick.", "A. Quenby, B. Tolliver, and C. Varrick,"},
    };
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t s = 0; s < 4; ++s)
            EXPECT_TRUE(format_reference_entry(sources[r + 1], k_all_styles[s]).starts_with(begins[r][s]))
                << format_reference_entry(sources[r + 1], k_all_styles[s]);

    // The numbered list follows the first citations, and an id without a source keeps its number.
    const std::vector<std::string> order = {"S5", "S9", "S1"};
    std::size_t position = 0;
    EXPECT_EQ(next_numbered_reference(order, position, sources, CitationStyle::ieee),
              "[1] " + format_reference_entry(sources[4], CitationStyle::ieee));
    EXPECT_EQ(next_numbered_reference(order, position, sources, CitationStyle::ieee),
              "[3] " + format_reference_entry(sources[0], CitationStyle::ieee));
    EXPECT_EQ(next_numbered_reference(order, position, sources, CitationStyle::ieee), std::nullopt);
}

TEST(CitationStyles, IeeeNumbersFollowFirstCitation) {
    std::vector<ResearchSource> sources = worked_sources();
    sources.push_back(test::source_record("S6", "https://six.example", {"Dana Orwell"}, "Six", std::nullopt, std::nullopt));
    sources.push_back(test::source_record("S7", "https://seven.example", {"Dana Orwell"}, "Seven", std::nullopt, std::nullopt));
    sources.push_back(test::source_record("S8", "https://eight.example", {"Dana Orwell"}, "Eight", std::nullopt, std::nullopt));
    ResearchStream stream = stream_of(sources, CitationStyle::ieee);
    EXPECT_EQ(cite(stream, {"S1", "S2", "S3", "S5"}), "[1]\u2013[4]");
    EXPECT_EQ(cite(stream, {"S2"}), "[2]");
    EXPECT_EQ(cite(stream, {"S4", "S1", "S2"}), "[1], [2], [5]");
    EXPECT_EQ(cite(stream, {"S3", "S2"}), "[2], [3]");
    EXPECT_EQ(cite(stream, {"S6"}), "[6]");
    EXPECT_EQ(cite(stream, {"S8", "S4", "S7", "S2", "S3", "S1"}), "[1]\u2013[3], [5], [7], [8]");
    EXPECT_EQ(cite(stream, {"S1", "S1"}), "[1]");
    EXPECT_EQ(stream.cited_order, (std::vector<std::string>{"S1", "S2", "S3", "S5", "S4", "S6", "S8", "S7"}));

    // Ids that name no source leave nothing, and take the blanks before them.
    std::string out = "fact \t";
    stream.pending_ids = {"S99"};
    render_in_text_citation(stream, out);
    EXPECT_EQ(out, "fact");
    ResearchStream apa = stream_of(sources, CitationStyle::apa);
    out = "fact ";
    apa.pending_ids = {"S99", "S42"};
    render_in_text_citation(apa, out);
    EXPECT_EQ(out, "fact");
    EXPECT_TRUE(apa.cited_set.empty());
}

TEST(CitationStyles, YearLettersAndNoDate) {
    ResearchSource first = test::source_record("S1", "https://a.example/1", {"Alda Quenby"}, "First", std::nullopt, "2021");
    ResearchSource second = test::source_record("S2", "https://a.example/2", {"Alda Quenby"}, "Second", std::nullopt, "2021");
    first.year_suffix = 'a';
    second.year_suffix = 'b';
    ResearchStream apa = stream_of({first, second}, CitationStyle::apa);
    EXPECT_EQ(cite(apa, {"S2", "S1"}), "(Quenby, 2021a; Quenby, 2021b)");
    ResearchStream mla = stream_of({first, second}, CitationStyle::mla);
    EXPECT_EQ(cite(mla, {"S1", "S2"}), "(Quenby)");
    EXPECT_TRUE(format_reference_entry(first, CitationStyle::apa).starts_with("Quenby, A. (2021a)."));
    EXPECT_TRUE(format_reference_entry(first, CitationStyle::chicago).starts_with("Quenby, Alda. 2021a."));
    EXPECT_EQ(format_reference_entry(first, CitationStyle::mla).find("2021a"), std::string::npos);
    EXPECT_EQ(format_reference_entry(first, CitationStyle::ieee).find("2021a"), std::string::npos);

    ResearchSource undated = test::source_record("S1", "https://a.example/3", {"Alda Quenby"}, "Third", std::nullopt, std::nullopt);
    ResearchStream chicago = stream_of({undated}, CitationStyle::chicago);
    EXPECT_EQ(cite(chicago, {"S1"}), "(Quenby, n.d.)");
}

TEST(CitationStyles, EntryEdges) {
    const ResearchSource question =
        test::source_record("S1", "https://a.example/q#frag", {"Alda Quenby"}, "Is Rain Enough?", "Farm Post", "2021");
    EXPECT_EQ(format_reference_entry(question, CitationStyle::apa),
              "Quenby, A. (2021). *Is Rain Enough?* Farm Post. https://a.example/q");
    EXPECT_EQ(format_reference_entry(question, CitationStyle::mla),
              "Quenby, Alda. \"Is Rain Enough?\" *Farm Post*, 2021, https://a.example/q.");
    EXPECT_EQ(format_reference_entry(question, CitationStyle::chicago),
              "Quenby, Alda. 2021. \"Is Rain Enough?\" Farm Post. https://a.example/q.");
    EXPECT_EQ(format_reference_entry(question, CitationStyle::ieee),
              "A. Quenby, \"Is Rain Enough?\" *Farm Post*, 2021. [Online]. Available: https://a.example/q");

    const ResearchSource bare = test::source_record("S1", "https://a.example/b", {"Alda Quenby"}, "Plain Title", std::nullopt,
                                            std::nullopt);
    EXPECT_EQ(format_reference_entry(bare, CitationStyle::ieee),
              "A. Quenby, \"Plain Title.\" [Online]. Available: https://a.example/b");

    // A publisher that repeats the author is printed once.
    const ResearchSource self = test::source_record("S1", "https://b.example/x", {"farm post"}, "Plain Title", "Farm Post", "2020");
    EXPECT_EQ(format_reference_entry(self, CitationStyle::apa), "farm post. (2020). *Plain Title*. https://b.example/x");
    EXPECT_EQ(format_reference_entry(self, CitationStyle::mla), "farm post. \"Plain Title.\" 2020, https://b.example/x.");

    const ResearchSource untitled = test::source_record("S1", "https://b.example/doc.pdf", {}, std::nullopt, std::nullopt, "2020");
    EXPECT_EQ(format_reference_entry(untitled, CitationStyle::apa), "[PDF document]. (2020). https://b.example/doc.pdf");
}

TEST(CitationStyles, LongAuthorLists) {
    const auto people = [](std::size_t n) {
        AuthorSet set;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string family = std::string("Quenby") + static_cast<char>('a' + i);
            set.names.push_back(PersonName{false, family, "Alda", "A.", std::nullopt});
        }
        return set;
    };
    std::string twenty = format_author_list(people(20), CitationStyle::apa);
    EXPECT_TRUE(twenty.ends_with("Quenbys, A., & Quenbyt, A.")) << twenty;
    EXPECT_EQ(std::count(twenty.begin(), twenty.end(), '&'), 1);
    const std::string twenty_one = format_author_list(people(21), CitationStyle::apa);
    EXPECT_TRUE(twenty_one.ends_with("Quenbys, A., . . . Quenbyu, A.")) << twenty_one;
    EXPECT_EQ(twenty_one.find("Quenbyt"), std::string::npos);
    EXPECT_EQ(format_author_list(people(11), CitationStyle::chicago),
              "Quenbya, Alda, Alda Quenbyb, Alda Quenbyc, Alda Quenbyd, Alda Quenbye, Alda Quenbyf, Alda Quenbyg, et al.");
    EXPECT_EQ(format_author_list(people(10), CitationStyle::chicago).substr(0, 28), "Quenbya, Alda, Alda Quenbyb,");
    EXPECT_TRUE(format_author_list(people(10), CitationStyle::chicago).ends_with(", and Alda Quenbyj"));
    EXPECT_EQ(format_author_list(people(7), CitationStyle::ieee), "A. Quenbya et al.");
    EXPECT_EQ(format_author_list(people(6), CitationStyle::ieee),
              "A. Quenbya, A. Quenbyb, A. Quenbyc, A. Quenbyd, A. Quenbye, and A. Quenbyf");
    AuthorSet suffixed = people(1);
    suffixed.names[0].suffix = "Jr.";
    EXPECT_EQ(format_author_list(suffixed, CitationStyle::mla), "Quenbya, Alda, Jr.");
    EXPECT_EQ(format_author_list(AuthorSet{}, CitationStyle::apa), "");
}

TEST(CitationStyles, TitlesAndKeys) {
    const AuthorSet titled{AuthorSet::Kind::title, {}, "Rain and Soil in Uplands: A Field Study"};
    EXPECT_EQ(format_in_text_author(titled, CitationStyle::apa), "*Rain and Soil in Uplands*");
    EXPECT_EQ(format_in_text_author(titled, CitationStyle::mla), "\"Rain and Soil in Uplands\"");
    EXPECT_EQ(format_in_text_author(titled, CitationStyle::chicago), "\"Rain and Soil in Uplands\"");
    EXPECT_EQ(short_title("Rain \u2014 and more, of it"), "Rain \u2014 and more, of");
    EXPECT_EQ(short_title("One two three four \u2014"), "One two three four");
    EXPECT_EQ(title_sort_key("*The Upland Report*"), "upland report*");
    EXPECT_EQ(title_sort_key("The upland report"), "upland report");
    EXPECT_EQ(title_sort_key("\"An Ending\""), "ending\"");
    EXPECT_EQ(title_sort_key("[Web page]"), "web page]");
    EXPECT_EQ(title_sort_key("Éclair"), "éclair");
    EXPECT_EQ(with_terminal_period(""), ".");
    EXPECT_EQ(with_terminal_period("Done!"), "Done!");
    EXPECT_EQ(with_terminal_period("Quenby, A."), "Quenby, A.");
    EXPECT_EQ(quoted_title("Why?"), "\"Why?\"");
    EXPECT_EQ(quoted_title("Rain"), "\"Rain.\"");
    EXPECT_EQ(reference_address("https://a.example/x#y#z"), "https://a.example/x");
}

}  // namespace
}  // namespace brind::search
