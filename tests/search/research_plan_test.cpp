#include "search/research_plan.hpp"
#include "research_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

const std::string k_title_refusal = "The plan needs a title for the report. Call research_plan again with a title.";

nlohmann::json plan_args(std::size_t sections) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < sections; ++i)
        list.push_back({{"heading", " Heading " + std::to_string(i + 1) + " "}, {"brief", "Brief"}});
    return {{"title", "  Rice in the Uplands "}, {"sections", list}};
}

std::string refusal(const nlohmann::json& args) {
    const auto plan = validate_research_plan(args);
    return plan ? std::string() : plan.error().message();
}

TEST(ResearchPlan, Refusals) {
    for (const nlohmann::json& args : {nlohmann::json("plan"), nlohmann::json{{"sections", plan_args(3)["sections"]}},
                                       nlohmann::json{{"title", 7}}, nlohmann::json{{"title", "   "}}})
        EXPECT_EQ(refusal(args), k_title_refusal) << args;
    const auto count = [](std::size_t n) {
        return "The plan needs 3 to 5 sections; you gave " + std::to_string(n) + ". Call research_plan again with 3 to 5.";
    };
    EXPECT_EQ(refusal(plan_args(2)), count(2));
    EXPECT_EQ(refusal(plan_args(6)), count(6));
    EXPECT_EQ(refusal({{"title", "T"}, {"sections", "three"}}), count(0));
    EXPECT_EQ(refusal({{"title", "T"}}), count(0));

    const auto section = [](int n) {
        return "Section " + std::to_string(n) +
               " needs both a heading and a brief. Call research_plan again with a heading and a brief for every section.";
    };
    nlohmann::json args = plan_args(4);
    args["sections"][2]["brief"] = "  ";
    EXPECT_EQ(refusal(args), section(3));
    args = plan_args(4);
    args["sections"][1] = "a section";
    args["sections"][3]["heading"] = 5;
    EXPECT_EQ(refusal(args), section(2));

    const auto plan = validate_research_plan(plan_args(5));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->title, "Rice in the Uplands");
    ASSERT_EQ(plan->sections.size(), 5u);
    EXPECT_EQ(plan->sections[4].heading, "Heading 5");
}

TEST(ResearchPlan, WordTargets) {
    struct Row {
        ReportLength length;
        std::size_t whole, intro, s3, s4, s5, conclusion, stop;
    };
    const std::vector<Row> rows = {
        {ReportLength::short_, 1000, 130, 210, 160, 130, 110, 1150},
        {ReportLength::standard, 1500, 190, 320, 240, 190, 160, 1725},
        {ReportLength::long_, 2000, 250, 430, 320, 260, 210, 2300},
    };
    for (const Row& r : rows) {
        const std::size_t per[] = {r.s3, r.s4, r.s5};
        for (std::size_t n = 3; n <= 5; ++n) {
            const WordTargets w = report_word_targets(r.length, n);
            EXPECT_EQ(w.whole, r.whole);
            EXPECT_EQ(w.introduction, r.intro);
            EXPECT_EQ(w.section, per[n - 3]) << r.whole << " n=" << n;
            EXPECT_EQ(w.conclusion, r.conclusion);
            EXPECT_EQ(w.stop_before, r.stop);
        }
    }
}

TEST(ResearchPlan, ReportRules) {
    const ResearchPlan plan = *validate_research_plan(plan_args(4));
    const std::vector<SectionResult> results = {{"Heading 1", true, "Rice [S1]."}, {"Heading 2", false, ""},
                                                {"Heading 3", true, "More"}, {"Heading 4", true, "x"}};
    const nlohmann::json rules = nlohmann::json::parse(build_research_report_rules(plan, results, 4, ReportLength::short_));
    EXPECT_EQ(rules["title"], "Rice in the Uplands");
    EXPECT_EQ(rules["sources"], 4);
    EXPECT_EQ(rules["sections"][1], (nlohmann::json{{"heading", "Heading 2"}, {"notes", ""}, {"ok", false}}));
    EXPECT_EQ(rules["next"],
              "Write the report now, from these notes only. Write `# ` and the title, then an introduction, then one "
              "`##` section for each section above in the same order, then a conclusion. A section marked ok false has "
              "no notes: keep it short and make nothing up. Aim for about 1000 words in all: about 130 words for the "
              "introduction, no more than 160 words for each `##` section, and no more than 110 words for the "
              "conclusion. Stop before 1150 words; the References the app adds do not count. Put a tag after every "
              "fact taken from the notes, and cite only tags that appear in the notes. Write tags only as [S3] or [S3, "
              "S7]: no page numbers, at most 5 tags in one bracket. Write no References or source list: the app adds "
              "it. Write in the student's language, and never switch languages part way.");
    const std::string text = build_research_report_rules(plan, results, 4, ReportLength::short_);
    EXPECT_TRUE(text.starts_with("{\"next\":")) << text;

    const std::string few = " Start with one short italic line, in the report's language, saying only that ";
    for (std::size_t n = 0; n <= 4; ++n) {
        const nlohmann::json r = nlohmann::json::parse(build_research_report_rules(plan, results, n, ReportLength::long_));
        const std::string next = r["next"];
        EXPECT_EQ(r["sources"], n);
        EXPECT_EQ(r["sections"].size(), 4u);
        if (n == 0) {
            EXPECT_EQ(next, "Write no report. In one short paragraph, say that the topic found no usable sources and "
                            "suggest a clearer topic. Write in the student's language, and never switch languages part "
                            "way.");
        } else if (n <= 3) {
            const std::string said = std::to_string(n) + (n == 1 ? " source was" : " sources were") +
                                     " found and that the student should add more.";
            EXPECT_TRUE(next.ends_with("part way." + few + said)) << next;
        } else {
            EXPECT_EQ(next.find(few), std::string::npos);
        }
    }
}

ResearchSource linked(std::string id, std::string url, std::optional<std::string> title,
                      std::optional<std::string> site = std::nullopt) {
    return test::source_record(std::move(id), std::move(url), {}, std::move(title), std::move(site));
}

TEST(ResearchPlan, MergedNotes) {
    const std::vector<ResearchSource> sources = {
        linked("S1", "https://a.example/rice", "Rice [2021] Report"),
        linked("S2", "https://b.example/wiki/Rice_(plant)", "  ", "Plant Site"),
        linked("S5", "https://c.example/p", std::nullopt),
    };
    struct Case {
        std::string notes;
        std::string merged;
    };
    const std::vector<Case> cases = {
        {"Rice grows fast [S2, S5].",
         "Rice grows fast [Plant Site](https://b.example/wiki/Rice_%28plant%29), [https://c.example/p](https://c.example/p)."},
        {"Yields rose [S1].", "Yields rose [Rice \\[2021\\] Report](https://a.example/rice)."},
        {"Gone  [S7, S8]. Kept [note] and [S1-S3].", "Gone. Kept [note] and [S1-S3]."},
        {"Mixed [S9; S1] end", "Mixed [Rice \\[2021\\] Report](https://a.example/rice) end"},
        {"Nested [a [S5]] close]", "Nested [a [https://c.example/p](https://c.example/p)] close]"},
        {"No tags here.", "No tags here."},
        {"Cut off at the end [S2, S", "Cut off at the end"},
        {"Open bracket [ only", "Open bracket [ only"},
        {"Trailing [note", "Trailing [note"},
    };
    for (const Case& c : cases) EXPECT_EQ(merge_research_notes(c.notes, sources), c.merged) << c.notes;
}

TEST(ResearchPlan, FallbackNotes) {
    ResearchMaterial material;
    material.sources.push_back(linked("S1", "https://a.example/rice", "Rice Report"));
    EXPECT_EQ(write_research_fallback(material, {{"One", "  "}, {"Two", "\n Facts [S1].\n"}, {"Three", ""}}),
              "Notes gathered before the report stopped:\n\n### Two\n\nFacts [Rice Report](https://a.example/rice).");
    EXPECT_EQ(write_research_fallback(material, {{"A", "a"}, {"B", "b"}}),
              "Notes gathered before the report stopped:\n\n### A\n\na\n\n### B\n\nb");
    EXPECT_EQ(write_research_fallback(material, {{"One", " "}}), "");
    EXPECT_EQ(write_research_fallback(material, {}), "");
}

}  // namespace
}  // namespace brind::search
