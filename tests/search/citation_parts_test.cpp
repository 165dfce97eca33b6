#include "search/citation_parts.hpp"
#include "research_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

ResearchSource page(std::string url, std::optional<std::string> title, std::optional<std::string> site = std::nullopt,
                    std::vector<std::string> authors = {}) {
    return test::source_record("S1", std::move(url), std::move(authors), std::move(title), std::move(site));
}

std::optional<std::string> title_of(const ResearchSource& s) { return make_citation_parts(s, std::nullopt).title; }

TEST(CitationParts, Titles) {
    struct Case {
        std::string url;
        std::optional<std::string> title;
        std::optional<std::string> site;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://a.example/x", "Microsoft Word - Annual Report 2023.docx", {}, "Annual Report 2023"},
        {"https://www.rappler.com/story", "Some Story - Rappler", {}, "Some Story"},
        {"https://www.rappler.com/story", "Rappler | Some Story", {}, "Some Story"},
        {"https://a.example/x", "Chapter 4 in: Handbook of X, volume 2", {}, "Chapter 4"},
        {"https://a.example/x", "Home", {}, std::nullopt},
        {"https://a.example/x", "Untitled", {}, std::nullopt},
        {"https://a.example/x", "PowerPoint Presentation", {}, std::nullopt},
        {"https://a.example/x", "Upland Farm Home", "Upland Farm", std::nullopt},
        {"https://a.example/x", "Home - Upland Farm", "Upland Farm", std::nullopt},
        {"https://a.example/files/annual_rice-production_report.pdf", "Home", {}, "annual rice production report"},
        {"https://a.example/files/01_Final_Report_v2_DRAFT.pdf", "Untitled", {}, "01 Final Report v2 DRAFT"},
        {"https://a.example/x", "Final Report v2 DRAFT", {}, "Final Report"},
        {"https://a.example/x", "Budget", {}, "Budget"},
        {"https://a.example/x", "budget", {}, std::nullopt},
        {"https://a.example/x", "Report v2", {}, "Report v2"},
        {"https://a.example/x", "[Draft 2] Rice Yields Report", {}, "Rice Yields Report"},
        {"https://a.example/x", "[Draft] Rice Yields Report", {}, "[Draft] Rice Yields Report"},
        {"https://a.example/x", "Rice Yields Report 20210309", {}, "Rice Yields Report"},
        {"https://a.example/x", "Rice Yields Report No. 202103", {}, "Rice Yields Report No. 202103"},
        {"https://a.example/doc.pdf?filename=Q%2526A%2520Rice%2520Guide%2520Notes.pdf", "Home", {},
         "QA Rice Guide Notes"},
        {"https://a.example/x", "Rice Yields - Rice Yields", {}, "Rice Yields"},
        {"https://a.example/x", "Rice Yields | Upland Farm | Upland Farm", {}, "Rice Yields | Upland Farm"},
        {"https://a.example/x", "   ", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(title_of(page(c.url, c.title, c.site)), c.expected) << *c.title;
}

TEST(CitationParts, Publishers) {
    EXPECT_EQ(make_citation_parts(page("https://www.rappler.com/s", "Some Story - Rappler"), std::nullopt).publisher,
              "Rappler");
    EXPECT_EQ(make_citation_parts(page("https://a.example/s", "Some Story | The Farm Desk"), std::nullopt).publisher,
              "The Farm Desk");
    const CitationParts given = make_citation_parts(page("https://a.example/s", "Some Story"), std::string("Given Body"));
    EXPECT_EQ(given.publisher, "Given Body");
    EXPECT_EQ(make_citation_parts(page("https://a.example/s", "Story", "upland farm journal"), std::nullopt).publisher,
              "Upland farm journal");
    EXPECT_EQ(make_citation_parts(page("https://a.example/s", "Story", "uplandfarm.example"), std::nullopt).publisher,
              std::nullopt);
}

TEST(CitationParts, Authors) {
    const ResearchSource s = page("https://a.example/news/jdoe", "Rice Yields Report", std::nullopt,
                                  {"Admin", "Microsoft Word", "Adobe Acrobat Pro", "J. D.", "user123", "jdoe",
                                   "Reuters", "Juan Dela Cruz, Department of Health", "Ana Reyes and Ben Cruz",
                                   "By Alda Quenby (Staff Writer)", "Note: this is a comment", "McDONALDs"});
    EXPECT_EQ(make_citation_parts(s, std::nullopt).authors,
              (std::vector<std::string>{"Reuters", "Juan Dela Cruz", "Ana Reyes", "Ben Cruz", "Alda Quenby"}));
    // With a publisher, an author that spells the site, or a word of the address, is dropped.
    const ResearchSource sited = page("https://uplandfarm.example/alda", "Rice Yields Report", "Upland Farm",
                                      {"Upland-Farm", "Alda", "Alda Quenby"});
    EXPECT_EQ(make_citation_parts(sited, std::nullopt).authors, std::vector<std::string>{"Alda Quenby"});
}

TEST(CitationParts, MediumAndHost) {
    EXPECT_EQ(make_citation_parts(page("https://www.a.example/REPORT.PDF", "A Report"), std::nullopt).medium,
              std::string(k_medium_pdf));
    EXPECT_EQ(make_citation_parts(page("https://a.example/get?file=report.pdf", "A Report"), std::nullopt).medium,
              std::string(k_medium_pdf));
    EXPECT_EQ(make_citation_parts(page("https://a.example/report.pdf.html", "A Report"), std::nullopt).medium,
              std::string(k_medium_web_page));
    const CitationParts bare = make_citation_parts(page("https://www.a.example/p/8841", std::nullopt), std::nullopt);
    EXPECT_EQ(bare, (CitationParts{{}, "a.example", std::nullopt, std::nullopt, std::string(k_medium_web_page)}));
    const CitationParts odd = make_citation_parts(page("not a url", std::nullopt), std::nullopt);
    EXPECT_EQ(odd.host, "not a url");
    EXPECT_EQ(odd.medium, std::string(k_medium_web_page));
}

TEST(CitationParts, TextHelpers) {
    EXPECT_EQ(decode_form_text("Q%26A%20Guide"), "QA Guide");
    EXPECT_EQ(decode_form_text("a=b&c+d"), "abc d");
    EXPECT_EQ(percent_decode_twice("Rice%2520Guide"), "Rice Guide");
    EXPECT_EQ(percent_decode_twice("%41"), "A");
    EXPECT_EQ(percent_decode_twice("ab"), "ab");
    EXPECT_EQ(strip_file_extension("report.DOCX"), "report");
    EXPECT_EQ(strip_file_extension("v1.2"), "v1.2");
    EXPECT_EQ(clean_site_name("Upland Farm | Home"), "Upland Farm");
    EXPECT_EQ(clean_site_name("uplandfarm.example"), std::nullopt);
    EXPECT_EQ(clean_site_name(" | x"), std::nullopt);
    EXPECT_EQ(host_name_keys("news.uplandfarm.co.uk"), (std::vector<std::string>{"uplandfarm"}));
    EXPECT_EQ(host_name_keys("rappler.com"), (std::vector<std::string>{"rappler", "rappler"}));
    const std::string t = "A | B - C \u2013 D \u2014 E\uFF5CF----G";
    const auto spans = separator_spans(t);
    ASSERT_EQ(spans.size(), 6u);
    EXPECT_EQ(t.substr(spans[4].first, spans[4].second - spans[4].first), "\uFF5C");
    EXPECT_EQ(t.substr(spans[5].first, spans[5].second - spans[5].first), "----");
    const SiteContext site{{"uplandfarm"}, {"upland", "farm", "journal"}};
    EXPECT_TRUE(is_site_name("www.Upland-Farm", site, false));
    EXPECT_TRUE(is_site_name("The Upland Farm Journal Online", site, true));
    EXPECT_FALSE(is_site_name("The Upland Farm Journal Online", site, false));
    EXPECT_TRUE(is_generic_title("PowerPoint Presentation", {}));
    EXPECT_TRUE(names_host_or_publisher("Rappler", "www.rappler.com", std::nullopt));
    EXPECT_TRUE(names_host_or_publisher("Xinhua", "a.example", std::string("Xinhua News")));
}

}  // namespace
}  // namespace brind::search
