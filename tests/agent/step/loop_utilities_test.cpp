// The loop's small operations: the browser guide given once, old screenshots dropped, the
// effort put back, connector labels and the yes/no tests about a run.
#include "agent/step/loop_utilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run/run_client.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/step/run_work_record.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

llm::ChatMessage message(std::string role, std::string content, std::vector<std::string> images = {}) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    if (!images.empty()) m.images = std::move(images);
    return m;
}

TEST(BrowserGuide, IsAddedOnceWithBothSections) {
    std::vector<llm::ChatMessage> history{message("user", "open my site"), message("assistant", "")};
    std::optional<llm::ChatMessage> guide = add_browser_guide_once(history);
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->role, "user");
    EXPECT_TRUE(guide->content.starts_with("BROWSER GUIDE (complete):\n\nBROWSER WINDOW (computer use):\n- The software "
                                           "has its own browser pane, and the user watches it."));
    EXPECT_NE(guide->content.find("\nTHE USER'S OWN CHROME (target \"chrome\"):\n"), std::string::npos);
    EXPECT_TRUE(guide->content.ends_with("\n"));

    // Already in the history, from this turn or an earlier one, in any message.
    history.push_back(message("tool", "result\n\n" + guide->content));
    EXPECT_EQ(add_browser_guide_once(history), std::nullopt);
}

std::string follow_up(int n) { return "Screenshot " + std::to_string(n) + " (Saved at: /p/shots/s" + std::to_string(n) + ".png.)"; }

TEST(DropOldScreenshots, KeepsTheFourNewestPictureFollowUps) {
    std::vector<llm::ChatMessage> history;
    history.push_back(message("user", "[WARNING]: no focus (Saved at: /p/shot (1).png.)", {"data:a"}));
    history.push_back(message("user", "A capture (Saved at: unfinished", {"data:b"}));
    history.push_back(message("user", "I saved it (Saved at: /p/mine.png.)"));  // no picture: not counted
    for (int n = 3; n <= 6; ++n) history.push_back(message("user", follow_up(n), {"data:" + std::to_string(n)}));
    history.push_back(message("user", follow_up(7), {"data:7"}));  // at the end index: not looked at
    const std::vector<llm::ChatMessage> before = history;

    drop_old_screenshots(history, history.size() - 1);

    EXPECT_EQ(history[0].images, std::nullopt);
    EXPECT_EQ(history[0].content,
              "An earlier screenshot was dropped from history to keep context small (still saved on disk at /p/shot "
              "(1).png). Do NOT re-run completed steps or re-take screenshots just to see it again \u2014 trust what "
              "you already observed, or call view_image on /p/shot (1).png only if you genuinely need to re-check "
              "that file.");
    EXPECT_EQ(history[1].images, std::nullopt);
    EXPECT_EQ(history[1].content,
              "An earlier screenshot was dropped from history to keep context small. Do NOT re-run completed steps "
              "just to re-capture it \u2014 trust what you already observed.");
    for (std::size_t i = 2; i < history.size(); ++i) EXPECT_EQ(history[i], before[i]) << i;

    // Run again over the same history: the dropped ones no longer count.
    drop_old_screenshots(history, history.size());
    EXPECT_EQ(history[3].images, std::nullopt);
    EXPECT_EQ(history[4], before[4]);
}

TEST(RestoreRunEffort, OnlyARunThatMayMoveItsEffortIsPutBack) {
    state::ModelRoute route;
    route.provider = "openai";
    route.model = "gpt-5";
    route.effort = "low";
    for (bool restore : {false, true}) {
        auto client = *open_run_client(route, "high", restore, false, std::make_shared<llm::RuntimeKeys>());
        restore_run_effort(*client);
        EXPECT_EQ(client->effort(), restore ? "high" : "low");
    }
    auto stepping = *open_run_client(route, "max", false, true, std::make_shared<llm::RuntimeKeys>());
    restore_run_effort(*stepping);
    EXPECT_EQ(stepping->effort(), "max");
}

TEST(LowerEffortOneStep, ReadsTheLevelThroughTheFourLevelScale) {
    const struct {
        const char* effort;
        const char* lowered;
    } cases[] = {
        {"high", "medium"}, {"max", "high"}, {"ultra", "high"}, {"medium", "low"},
        {"xhigh", "medium"}, {"low", "low"}, {"none", "none"}, {"light", "light"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_down_effort(c.effort), c.lowered) << c.effort;
}

json described_tool(std::string name, json description) {
    return json{{"type", "function"}, {"function", {{"name", std::move(name)}, {"description", std::move(description)}}}};
}

TEST(ConnectorLabel, FromTheFirstBracketedDescription) {
    const struct {
        json tools;
        std::optional<std::string> label;
    } cases[] = {
        {json::array({described_tool("read_file", "Read a file"), described_tool("mcp__lin__issue", "[Linear connector] Find issues"),
                      described_tool("mcp__n__x", "[Notes connector] x")}),
         "Linear"},
        {json::array({described_tool("mcp__a__b", "[Odd tool without the word")}), "Odd tool without the word"},
        {json::array({described_tool("mcp__a__b", 7), described_tool("mcp__a__c", " [Late connector] x"), json("x")}), std::nullopt},
        {json::array({json{{"function", {{"name", "x"}}}}, json{{"function", {"[x connector]"}}},
                      described_tool("mcp__a__d", "[ connector] x")}),
         ""},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(connector_label_of_tools(c.tools), c.label) << c.tools;
}

TEST(RunPredicates, UsedRealTool) {
    RunWorkRecord r;
    r.tool_names = {"update_plan", "ask_user", "done"};
    EXPECT_FALSE(used_real_tool(r));
    r.tool_names.insert("read_file");
    EXPECT_TRUE(used_real_tool(r));
    EXPECT_TRUE(is_tool_role("tool"));
    EXPECT_FALSE(is_tool_role("Tool"));
}

TEST(RunPredicates, MostlyCjkText) {
    const struct {
        const char* text;
        bool cjk;
    } cases[] = {
        {"\u6f22\u5b57\u3067", false},                       // two kanji and a hiragana: three
        {"\u6f22\u5b57\u6f22\u5b57", true},                  // four kanji
        {"\uD55C\uAD6D\uC5B4\uC694", true},                  // four Hangul syllables
        {"\uFF21\uFF22\uFF23\uFF24", false},                 // full-width Latin letters
        {"\u3001\u3002\u300C\u300D\u6f22\u5b57", false},     // CJK punctuation does not count
        {"abc \u3072\u3089\u304c\u306a", true},              // hiragana
        {"\U00020000\U00020001\U00020002\U0002FA1F", true},  // supplementary ideographs
        {"plain text", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mostly_cjk_text(c.text), c.cjk) << c.text;
}

TEST(RunPredicates, ModelVerifiesByDefault) {
    const struct {
        const char* model;
        bool in_project;
        AgentMode mode;
        bool verifies;
    } cases[] = {
        {"gpt-6-astra", true, AgentMode::auto_, true},
        {"gemini-4-argon-house", true, AgentMode::build, true},
        {"claude-opus-5", true, AgentMode::plan, false},
        {"glm-5.3-flash", true, AgentMode::ask, false},
        {"gpt-6-sol-house", false, AgentMode::auto_, false},
        {"gpt-6-astra-mini", true, AgentMode::auto_, false},
    };
    for (const auto& c : cases) EXPECT_EQ(model_verifies_by_default(c.model, c.in_project, c.mode), c.verifies) << c.model;
}

}  // namespace
}  // namespace brind::agent
