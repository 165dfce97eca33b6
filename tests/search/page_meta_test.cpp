#include "search/page_meta.hpp"
#include "search/page_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brind::search {
namespace {

PageMeta meta_of(const std::string& html) { return read_html(html).meta; }

TEST(PageMeta, PlacesInPriorityOrder) {
    const std::string both =
        "<meta name=citation_author content=\"B One\"><meta name=\"citation_author\" content=\"B Two\">"
        "<script type=\"application/ld+json\">{\"author\":{\"name\":\"J\"}}</script>";
    EXPECT_EQ(meta_of(both).authors, (std::vector<std::string>{"B One", "B Two"}));
    EXPECT_EQ(meta_of("<meta name=Author content=\"Jane Doe\">").authors, std::vector<std::string>{"Jane Doe"});
    EXPECT_EQ(meta_of("<meta property=article:author content=\"https://x.example/jane\"><meta name=author content=Jo>")
                  .authors,
              std::vector<std::string>{"Jo"});
    EXPECT_EQ(meta_of("<meta name=\"og:site_name\" property=\"x\" content=\"N\">").site, "N");
    EXPECT_EQ(meta_of("<meta property=\"og:site_name\" content=\"P\">").site, "P");
    EXPECT_EQ(meta_of("<meta name=dc.date content=2020><meta name=date content=2021>").date, "2021");
    EXPECT_EQ(meta_of("<meta name=date content=\"2024-05-01T10:00:00Z\">").date, "2024-05-01T10:00:00Z");
    EXPECT_EQ(meta_of("<meta name=author content=\"A &amp; B\">").authors, std::vector<std::string>{"A & B"});
}

TEST(PageMeta, JsonLd) {
    const std::string graph =
        "<script type=\"application/ld+json\">{\"@graph\":[{\"@type\":\"WebSite\",\"name\":\"X\"},"
        "{\"@type\":\"Article\",\"author\":{\"name\":\"A\"},\"publisher\":{\"name\":\"P\"},"
        "\"datePublished\":\"2024-03-05\"}]}</script>";
    const PageMeta m = meta_of(graph);
    EXPECT_EQ(m.authors, std::vector<std::string>{"A"});
    EXPECT_EQ(m.site, "P");
    EXPECT_EQ(m.date, "2024-03-05");
    EXPECT_EQ(meta_of(graph + "<meta property=og:site_name content=OG>").site, "OG");

    const std::string url_author =
        "<script type=application/ld+json>[{\"author\":\"https://x.example/a\"},{\"author\":[\"Kim\",{\"name\":\"Lee\"}]}]"
        "</script>";
    EXPECT_EQ(meta_of(url_author).authors, (std::vector<std::string>{"Kim", "Lee"}));
    EXPECT_EQ(meta_of("<script type=\"application/ld+json\">{\"author\":\"https://x.example/a\"}</script>"
                      "<meta property=article:author content=Art>")
                  .authors,
              std::vector<std::string>{"Art"});
    EXPECT_EQ(meta_of("<script type=\"application/ld+json\">{broken</script>"
                      "<script type=\"application/ld+json\">{\"author\":\"Ok\"}</script>")
                  .authors,
              std::vector<std::string>{"Ok"});
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(meta_of("<script type=\"application/ld+json\">" + deep + "</script>").authors.empty());
    std::string fine = "{\"author\":" + std::string(100, '[') + "\"Deep\"" + std::string(100, ']') + "}";
    EXPECT_EQ(meta_of("<script type=\"application/ld+json\">" + fine + "</script>").authors,
              std::vector<std::string>{"Deep"});
}

TEST(PageMeta, HiddenPlacesAndLimits) {
    EXPECT_TRUE(meta_of("<script>document.write('<meta name=author content=S>')</script>").authors.empty());
    EXPECT_TRUE(meta_of("<!-- <meta name=author content=C> -->").authors.empty());

    std::string many;
    for (int i = 1; i <= 25; ++i) many += "<meta name=author content=\"A" + std::to_string(i) + "\">";
    const auto authors = meta_of(many).authors;
    ASSERT_EQ(authors.size(), 20u);
    EXPECT_EQ(authors[18], "A19");
    EXPECT_EQ(authors[19], "A25");

    EXPECT_EQ(meta_of("<meta name=author content=\"" + std::string(400, 'x') + "\">").authors.at(0).size(), 300u);

    std::string wide = "<meta";
    for (int i = 0; i < 50; ++i) wide += " a" + std::to_string(i) + "=v";
    EXPECT_TRUE(meta_of(wide + " name=author content=Late>").authors.empty());
    EXPECT_EQ(meta_of("<meta name=author content=Early" + wide.substr(5) + ">").authors, std::vector<std::string>{"Early"});
}

TEST(PageMeta, Cleaning) {
    EXPECT_EQ(clean_meta_field("  a \n b  "), "a b");
    EXPECT_EQ(clean_meta_field(" \t "), std::nullopt);
    EXPECT_EQ(clean_meta_value("http://x.example"), std::nullopt);
    EXPECT_EQ(clean_meta_value("ftp://x.example"), "ftp://x.example");
    EXPECT_EQ(cut_to_300_chars(std::string(301, 'y')).size(), 300u);
    EXPECT_EQ(jsonld_names(nlohmann::json{{"name", {{"name", "In"}}}}), std::vector<std::string>{"In"});
    EXPECT_TRUE(jsonld_names(nlohmann::json{{"id", 1}}).empty());
}

}  // namespace
}  // namespace brind::search
