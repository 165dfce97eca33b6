#include "search/result_parsers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace brind::search {
namespace {

// "https://example.com/a?b=1" in base64url, with its padding.
constexpr const char* k_wrapped = "aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I9MQ==";

std::string bing_result(const std::string& href, const std::string& title, const std::string& tail) {
    return "<li class=\"b_algo\"><h2><a href=\"" + href + "\" h=\"x\">" + title + "</a></h2>" + tail + "</li>";
}

TEST(BingResults, CutsTitlesLinksAndSnippets) {
    const std::string page =
        "<html>" +
        bing_result("https://a.example/x", "<b>Tea</b> time", "<div><p class=\"c\">Hot &amp; sweet</p></div>") +
        bing_result(std::string("https://www.bing.com/ck/a?!&amp;&amp;p=1&amp;u=a1") + k_wrapped + "&amp;ntb=1",
                    "Wrapped", "") +
        bing_result("https://www.bing.com/ck/a?u=b1aHR0cHM6Ly9leGFtcGxlLmNvbQ", "Not a1", "<p>x</p>") +
        bing_result("https://www.bing.com/ck/a?u=a1Zm9vOi8vYmFy", "Not web", "<p>x</p>") +
        bing_result("/relative", "Relative", "<p>x</p>") + bing_result("https://img.example/", "<img src=x>", "") +
        bing_result("https://a.example/x", "Again", "") + "</html>";
    const auto items = parse_bing_results(page, 10);
    ASSERT_EQ(items.size(), 3u) << items.dump();
    EXPECT_EQ(items[0], (nlohmann::json{{"title", "Tea time"}, {"url", "https://a.example/x"}, {"snippet", "Hot & sweet"}}));
    EXPECT_EQ(items[1]["url"], "https://example.com/a?b=1");
    EXPECT_EQ(items[1]["snippet"], "");
    EXPECT_EQ(items[2]["url"], "https://a.example/x");  // duplicates stay
}

TEST(BingResults, StopsAtTheLimitAndKnowsNoOtherPage) {
    std::string page;
    for (int i = 0; i < 12; ++i) page += bing_result("https://e.example/" + std::to_string(i), "R" + std::to_string(i), "");
    const auto items = parse_bing_results(page, 10);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[9]["title"], "R9");
    EXPECT_TRUE(parse_bing_results("<html><h2><a href=\"https://x.example\">x</a></h2>", 10).empty());
}

std::string ddg_result(const std::string& container_class, const std::string& href, const std::string& title,
                       const std::string& snippet) {
    return "<div class=\"" + container_class + "\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" +
           title + "</a></h2><a class=\"result__snippet\" href=\"x\">" + snippet + "</a></div>";
}

TEST(DuckDuckGoResults, UnwrapsRedirectsAndLeavesAdvertsOut) {
    const std::string page =
        ddg_result("result results_links result--ad", "https://ad.example/", "Advert", "buy") +
        ddg_result("result results_links", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fp%2Bq+r&amp;rut=abc",
                   "First <b>hit</b>", "Some &amp; text") +
        ddg_result("result", "https://b.example/", "<img src=x>", "") +
        ddg_result("result", "//duckduckgo.com/l/?rut=1&uddg=ftp%3A%2F%2Fx", "Dropped", "") +
        ddg_result("result", "/y?x=1&uddg=nothing&uddg=http%3A%2F%2Fc.example", "Second uddg", "");
    const auto items = parse_duckduckgo_results(page, 10);
    ASSERT_EQ(items.size(), 3u) << items.dump();
    EXPECT_EQ(items[0], (nlohmann::json{{"title", "First hit"}, {"url", "https://a.example/p+q r"}, {"snippet", "Some & text"}}));
    EXPECT_EQ(items[1]["title"], "");
    EXPECT_EQ(items[1]["url"], "https://b.example/");
    EXPECT_EQ(items[2]["url"], "http://c.example");
    EXPECT_TRUE(parse_duckduckgo_results(page, 0).empty());
    EXPECT_TRUE(parse_duckduckgo_results("<html>no results</html>", 10).empty());
}

TEST(DuckDuckGoResults, StopsAtTheLimit) {
    std::string page;
    for (int i = 0; i < 11; ++i) page += ddg_result("result", "https://e.example/" + std::to_string(i), "R", "");
    EXPECT_EQ(parse_duckduckgo_results(page, 10).size(), 10u);
    EXPECT_EQ(parse_duckduckgo_results(page, 3).size(), 3u);
}

TEST(ResultParsers, LinkHelpers) {
    EXPECT_EQ(tag_attribute_value("<a data-href=\"x\" href=\"y\">", "href"), "x");  // plain substring
    EXPECT_EQ(tag_attribute_value("<a href= 'y z'>", "href"), "y z");
    EXPECT_EQ(tag_attribute_value("<a href=y z>", "href"), "y");
    EXPECT_EQ(tag_attribute_value("<a href=\"\">", "href"), "");
    EXPECT_EQ(tag_attribute_value("<a href=\"open", "href"), "open");
    EXPECT_EQ(tag_attribute_value("<a href=", "href"), std::nullopt);
    EXPECT_EQ(tag_attribute_value("<a>", "href"), std::nullopt);

    EXPECT_EQ(unwrap_bing_link(std::string("https://www.bing.com/ck/a?u=a1") + k_wrapped), "https://example.com/a?b=1");
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbQ&u=a1x"), "https://example.com");
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a?p=1&u=b1aHR0cHM6Ly9leGFtcGxlLmNvbQ&u=a1aHR0cHM6Ly9leGFtcGxlLmNvbQ"),
              std::nullopt);  // only the first u= counts
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbR"), std::nullopt);  // leftover bits
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a?u=a1!!"), std::nullopt);
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a?u=a1"), std::nullopt);
    EXPECT_EQ(unwrap_bing_link("https://www.bing.com/ck/a"), std::nullopt);

    EXPECT_EQ(decode_percent_plus("a+b%2Fc%2bd%zz%4"), "a b/c+d%zz%4");
    EXPECT_EQ(decode_percent_plus("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(unwrap_duckduckgo_link("/l/?uddg"), std::nullopt);
}

}  // namespace
}  // namespace brind::search
