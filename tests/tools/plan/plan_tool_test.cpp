#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/plan/plan_tool.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

const std::string k_no_items = "send `items`: every step of the plan, each with text and status";
const std::string k_not_list = "`items` must be a list of steps, each with text and status";
const std::string k_hint_all_done = "Every step is finished or skipped. Check the result, then call done.";
const std::string k_hint_start = "Mark the step you start next in_progress, then work on it.";
const std::string k_hint_carry_on =
    "Carry on with the step in progress, and update the plan when it is finished.";
const std::string k_hint_one_at_a_time =
    "Keep one step in_progress at a time: finish it, mark it done, then start the next.";

std::string status_error(int n) {
    return "step " + std::to_string(n) + " needs a status of pending, in_progress, done or skipped";
}

std::string chars(std::size_t n, const std::string& c = "a") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
}

json steps(std::size_t n) {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back("step " + std::to_string(i));
    return json{{"items", items}};
}

TEST(PlanTool, RefusalsCarryTheExactText) {
    const std::pair<json, std::string> cases[] = {
        {json(), k_no_items},
        {json::array({"a"}), k_no_items},
        {json{{"steps", json::array({"a"})}}, k_no_items},
        {json{{"items", "not json"}}, k_not_list},
        {json{{"items", "[\"a\"] x"}}, k_not_list},  // trailing text after the value
        {json{{"items", json{{"text", "a"}}}}, k_not_list},
        {json{{"items", nullptr}}, k_not_list},
        {json{{"items", json::array()}}, "the plan needs at least one step"},
        {json{{"items", "[]"}}, "the plan needs at least one step"},
        {steps(21), "keep the plan to 20 steps or fewer - group small steps together"},
        {json{{"items", json::array({"ok", " \t\n "})}}, "step 2 has no text"},
        {json{{"items", json::array({42})}}, "step 1 has no text"},
        {json{{"items", json::array({json{{"status", "done"}}})}}, "step 1 has no text"},
        // `text` present but not a string: `step` is not consulted.
        {json{{"items", json::array({json{{"text", 5}, {"step", "real"}}})}}, "step 1 has no text"},
        // Missing text is reported before a bad status.
        {json{{"items", json::array({json{{"status", "started"}}})}}, "step 1 has no text"},
        {json{{"items", json::array({"a", json{{"text", "b"}, {"status", "started"}}})}}, status_error(2)},
        {json{{"items", json::array({json{{"text", "b"}, {"status", ""}}})}}, status_error(1)},
        {json{{"items", json::array({json{{"text", "b"}, {"status", "  "}}})}}, status_error(1)},
        {json{{"items", json::array({json{{"text", "b"}, {"status", "in__progress"}}})}}, status_error(1)},
    };
    for (const auto& [args, want] : cases) {
        auto parsed = parse_plan_items(args);
        ASSERT_FALSE(parsed) << args.dump();
        EXPECT_EQ(parsed.error().message(), want) << args.dump();
        auto answered = tool_update_plan(args);
        ASSERT_FALSE(answered) << args.dump();
        EXPECT_EQ(answered.error().message(), want) << args.dump();
    }
}

TEST(PlanTool, StatusWordsAreNormalisedBeforeLookup) {
    const std::pair<std::string, PlanStatus> cases[] = {
        {"pending", PlanStatus::pending},         {"todo", PlanStatus::pending},
        {"not started", PlanStatus::pending},     {"Not-Started", PlanStatus::pending},
        {"In Progress", PlanStatus::in_progress}, {"in-progress", PlanStatus::in_progress},
        {"IN_PROGRESS", PlanStatus::in_progress}, {" active\n", PlanStatus::in_progress},
        {"doing", PlanStatus::in_progress},       {"Working", PlanStatus::in_progress},
        {"done", PlanStatus::done},               {"complete", PlanStatus::done},
        {"COMPLETED", PlanStatus::done},          {"finished", PlanStatus::done},
        {"skip", PlanStatus::skipped},            {"dropped", PlanStatus::skipped},
        {"canceled", PlanStatus::skipped},        {"Cancelled", PlanStatus::skipped},
        {"\u00a0skipped\u3000", PlanStatus::skipped},  // Unicode white space is trimmed
    };
    for (const auto& [word, want] : cases) {
        auto items = parse_plan_items(json{{"items", json::array({json{{"text", "t"}, {"status", word}}})}});
        ASSERT_TRUE(items) << word << ": " << items.error().message();
        EXPECT_EQ(items->at(0).status, want) << word;
    }
    // Only ASCII letters are lower-cased: a dotted capital I is not "i".
    EXPECT_FALSE(parse_plan_items(json{{"items", json::array({json{{"text", "t"}, {"status", "doİng"}}})}}));
    // A status that is not a string, or none, reads as pending.
    for (const json& step : {json{{"text", "t"}, {"status", 3}}, json{{"step", "t"}}}) {
        auto items = parse_plan_items(json{{"items", json::array({step})}});
        ASSERT_TRUE(items) << step.dump();
        EXPECT_EQ(items->at(0), (PlanItem{"t", PlanStatus::pending}));
    }
}

TEST(PlanTool, StepTextsAreFoldedAndCutByCharacters) {
    const std::string ellipsis = "\u2026";
    const std::pair<std::string, std::string> cases[] = {
        {"  two\n\n  words ", "two words"},
        {"a\tb\u00a0\u2003c", "a b c"},
        {chars(200), chars(200)},
        {chars(201), chars(199) + ellipsis},
        {chars(200, "é"), chars(200, "é")},  // 400 bytes, 200 characters
        {chars(201, "é"), chars(199, "é") + ellipsis},
        {chars(99, "a  ") + "a", chars(99, "a ") + "a"},  // counted after folding
    };
    for (const auto& [raw, want] : cases) {
        auto items = parse_plan_items(json{{"items", json::array({raw})}});
        ASSERT_TRUE(items) << raw;
        EXPECT_EQ(items->at(0).text, want) << raw;
    }
    auto cut = parse_plan_items(json{{"items", json::array({chars(300, "é")})}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->at(0).text, chars(199, "é") + ellipsis);
}

TEST(PlanTool, ResultsAndHints) {
    struct Case {
        json items;
        json want_items;
        int finished;
        std::string next;
    };
    const Case cases[] = {
        {json::array({"write tests", "ship"}),
         json::array({{{"status", "pending"}, {"text", "write tests"}},
                      {{"status", "pending"}, {"text", "ship"}}}),
         0, k_hint_start},
        // JSON text in a string, `step` for the text, white space after the value.
        {"[{\"step\":\"read\",\"status\":\"done\"},{\"text\":\"fix\",\"status\":\"doing\"}] \n",
         json::array({{{"status", "done"}, {"text", "read"}}, {{"status", "in_progress"}, {"text", "fix"}}}),
         1, k_hint_carry_on},
        {json::array({json{{"text", "a"}, {"status", "done"}}, json{{"text", "a"}, {"status", "skipped"}}}),
         json::array({{{"status", "done"}, {"text", "a"}}, {{"status", "skipped"}, {"text", "a"}}}), 2,
         k_hint_all_done},
        {json::array({json{{"text", "x"}, {"status", "active"}}, json{{"text", "y"}, {"status", "working"}},
                      json{{"text", "z"}, {"status", "done"}}}),
         json::array({{{"status", "in_progress"}, {"text", "x"}},
                      {{"status", "in_progress"}, {"text", "y"}},
                      {{"status", "done"}, {"text", "z"}}}),
         1, k_hint_one_at_a_time},
    };
    for (const auto& c : cases) {
        auto got = tool_update_plan(json{{"items", c.items}});
        ASSERT_TRUE(got) << c.items.dump() << ": " << got.error().message();
        const json want{{"items", c.want_items},
                        {"finished", c.finished},
                        {"total", c.want_items.size()},
                        {"next", c.next}};
        EXPECT_EQ(*got, want);
        EXPECT_TRUE((*got)["finished"].is_number_integer());
    }
    // The result is written with its keys in byte order.
    EXPECT_EQ(tool_update_plan(json{{"items", json::array({"a"})}})->dump(),
              R"({"finished":0,"items":[{"status":"pending","text":"a"}],"next":")" + k_hint_start +
                  R"(","total":1})");

    auto twenty = tool_update_plan(steps(20));
    ASSERT_TRUE(twenty);
    EXPECT_EQ((*twenty)["total"], 20);
}

TEST(PlanTool, UnfinishedStepsReferToThePlanInOrder) {
    const std::vector<PlanItem> plan{{"a", PlanStatus::done},
                                     {"b", PlanStatus::in_progress},
                                     {"c", PlanStatus::skipped},
                                     {"d", PlanStatus::pending}};
    auto open = unfinished_plan_steps(plan);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(&open[0].get(), &plan[1]);
    EXPECT_EQ(&open[1].get(), &plan[3]);
    EXPECT_TRUE(unfinished_plan_steps({{"a", PlanStatus::done}, {"b", PlanStatus::skipped}}).empty());
}

}  // namespace
}  // namespace brind::tools
