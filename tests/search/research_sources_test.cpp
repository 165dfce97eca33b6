#include "search/research_sources.hpp"

#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brind::search {
namespace {

nlohmann::json page_result(const std::string& url) {
    return nlohmann::json{{"url", url}, {"title", "A page"}, {"text", "body"}, {"authors", nlohmann::json::array()}};
}

std::string capture_url(ResearchMaterial& m, const std::string& url) {
    return capture_research_source(m, json::to_compact(page_result(url)));
}

nlohmann::json captured(ResearchMaterial& m, const nlohmann::json& result) {
    return nlohmann::json::parse(capture_research_source(m, json::to_compact(result)));
}

TEST(ResearchSources, NormalForms) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM/a/b/#top", "https://example.com/a/b"},
        {"HTTP://example.com:80/x", "http://example.com/x"},
        {"https://example.com:443", "https://example.com/"},
        {"  https://example.com/a//  ", "https://example.com/a/"},
        {"https://example.com/a/./b/../c?q=1&p=2#f", "https://example.com/a/c?q=1&p=2"},
        {"https://example.com/a?b=1/", "https://example.com/a?b=1/"},
        {"https://example.com/#", "https://example.com/"},
        {"https://example.com/", "https://example.com/"},
        {"ftp://example.com/a", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"example.com/page", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalize_http_url(c.in), c.out) << c.in;
}

TEST(ResearchSources, SameAddressInOtherFormsIsOneSource) {
    ResearchMaterial m;
    const std::vector<std::string> same = {"https://example.com/report", "https://example.com/report#part-2",
                                           "https://EXAMPLE.com/report/", "https://example.com:443/report"};
    for (const std::string& url : same)
        EXPECT_EQ(nlohmann::json::parse(capture_url(m, url))["source"], "S1") << url;
    EXPECT_EQ(m.sources.size(), 1u);
    EXPECT_EQ(m.sources[0].url, "https://example.com/report");

    EXPECT_EQ(nlohmann::json::parse(capture_url(m, "https://example.com/report?page=2"))["source"], "S2");
    EXPECT_EQ(nlohmann::json::parse(capture_url(m, "not an address at all"))["source"], "S3");
    EXPECT_EQ(nlohmann::json::parse(capture_url(m, " not an address at all "))["source"], "S3");
    EXPECT_EQ(m.sources.size(), 3u);
    EXPECT_EQ(count_citable_sources(m), 3u);
}

TEST(ResearchSources, LeadOnlyHosts) {
    struct Case {
        std::string host;
        bool lead_only;
    };
    const std::vector<Case> cases = {
        {"wikipedia.org", true},       {"en.wikipedia.org", true},   {"en.m.wikipedia.org", true},
        {"notwikipedia.org", false},   {"wikipedia.org.example", false}, {"youtube.com.", true},
        {"m.youtube.com..", true},     {"youtu.be", true},           {"x.com", true},
        {"box.com", false},            {"brainly.ph", true},         {"example.org", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_lead_only_host(c.host), c.lead_only) << c.host;
}

TEST(ResearchSources, LeadOnlyPagesGetTheNoteAndKeepTheNumbering) {
    ResearchMaterial m;
    const nlohmann::json lead = captured(m, page_result("https://en.wikipedia.org/wiki/Rice"));
    EXPECT_TRUE(lead["source"].is_null());
    EXPECT_EQ(lead["note"], std::string(k_lead_only_note));
    EXPECT_EQ(lead["text"], "body");
    const nlohmann::json again = captured(m, page_result("https://en.wikipedia.org/wiki/Rice#History"));
    EXPECT_TRUE(again["source"].is_null());
    EXPECT_EQ(captured(m, page_result("https://irri.org/rice"))["source"], "S1");
    EXPECT_EQ(captured(m, page_result("https://www.reddit.com/r/rice"))["note"], std::string(k_lead_only_note));
    EXPECT_EQ(captured(m, page_result("https://example.org/a"))["source"], "S2");
    ASSERT_EQ(m.sources.size(), 4u);
    EXPECT_EQ(m.sources[0].id, "");
    EXPECT_FALSE(m.sources[0].citable);
    EXPECT_EQ(count_citable_sources(m), 2u);
    // A bare host without a scheme is judged by its host too.
    EXPECT_TRUE(captured(m, page_result("quora.com/What-is-rice"))["source"].is_null());
}

TEST(ResearchSources, RecordedFields) {
    ResearchMaterial m;
    nlohmann::json r = {{"url", "  https://example.org/a  "},
                        {"title", std::string(400, 'x')},
                        {"site", "   "},
                        {"date", " 2021-03-09 "},
                        {"authors", {"  Alda Quenby ", "", 7, "Bram Tolliver"}},
                        {"source", "old"}};
    const nlohmann::json out = captured(m, r);
    EXPECT_EQ(out["source"], "S1");
    EXPECT_FALSE(out.contains("note"));
    ASSERT_EQ(m.sources.size(), 1u);
    const ResearchSource& s = m.sources[0];
    EXPECT_EQ(s.url, "https://example.org/a");
    EXPECT_EQ(s.title, std::string(300, 'x'));
    EXPECT_EQ(s.site, std::nullopt);
    EXPECT_EQ(s.date, "2021-03-09");
    EXPECT_EQ(s.authors, (std::vector<std::string>{"Alda Quenby", "Bram Tolliver"}));
    EXPECT_EQ(s.year_suffix, std::nullopt);

    // A title cut inside its words loses the blank left at the cut.
    r = {{"url", "https://example.org/b"}, {"title", std::string(299, 'y') + "  z"}, {"authors", "Alda Quenby"}};
    captured(m, r);
    EXPECT_EQ(m.sources[1].title, std::string(299, 'y'));
    EXPECT_TRUE(m.sources[1].authors.empty());
}

TEST(ResearchSources, ResultsWithoutAUsableAddressPassUnchanged) {
    ResearchMaterial m;
    for (const std::string text : {"not json", "[1,2]", "{\"title\":\"x\"}", "{\"url\":\"  \"}", "{\"url\":5}"})
        EXPECT_EQ(capture_research_source(m, text), text);
    EXPECT_TRUE(m.sources.empty());
}

TEST(ResearchSources, MemberReaders) {
    const nlohmann::json v = {{"a", "  x  "}, {"b", "   "}, {"c", 3}};
    EXPECT_EQ(get_trimmed_string(v, "a"), "x");
    EXPECT_EQ(get_trimmed_string(v, "b"), std::nullopt);
    EXPECT_EQ(get_trimmed_string(v, "c"), std::nullopt);
    EXPECT_EQ(get_trimmed_string(v, "d"), std::nullopt);
    EXPECT_EQ(get_trimmed_string(nlohmann::json::array({"a"}), "a"), std::nullopt);
    EXPECT_EQ(string_members(nlohmann::json::array({" a ", 1, "", nullptr, "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(string_members(nlohmann::json("a")).empty());
}

// Helpers read pages at the same moment: every address is recorded once and the ids run
// from S1 without a gap or a repeat.
TEST(ResearchSources, ParallelCapturesNumberWithoutGaps) {
    ResearchMaterial m;
    constexpr int k_threads = 8;
    constexpr int k_per_thread = 500;
    constexpr int k_addresses = 120;
    std::vector<std::vector<std::pair<int, std::string>>> seen(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_per_thread; ++i) {
                const int n = (i * 7 + t * 13) % k_addresses;
                // The same page in several spellings.
                const std::string url = (i % 3 == 0 ? "https://EXAMPLE.org/p" : "https://example.org/p") +
                                        std::to_string(n) + (i % 2 ? "/" : "#s");
                const nlohmann::json out = nlohmann::json::parse(capture_url(m, url));
                seen[static_cast<std::size_t>(t)].emplace_back(n, out["source"].get<std::string>());
            }
        });
    for (auto& th : threads) th.join();

    ASSERT_EQ(m.sources.size(), static_cast<std::size_t>(k_addresses));
    std::set<std::string> ids, keys;
    for (std::size_t i = 0; i < m.sources.size(); ++i) {
        EXPECT_EQ(m.sources[i].id, "S" + std::to_string(i + 1));
        ids.insert(m.sources[i].id);
        keys.insert(*canonicalize_http_url(m.sources[i].url));
    }
    EXPECT_EQ(ids.size(), m.sources.size());
    EXPECT_EQ(keys.size(), m.sources.size());
    std::map<int, std::string> id_of;
    for (const auto& list : seen)
        for (const auto& [n, id] : list) {
            auto [it, fresh] = id_of.emplace(n, id);
            EXPECT_EQ(it->second, id) << "address " << n;
        }
}

}  // namespace
}  // namespace brind::search
