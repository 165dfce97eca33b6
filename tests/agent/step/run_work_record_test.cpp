// The run's record of what the model did with its tools: change flags, the checklist and
// its left-out steps, and the film facts.
#include "agent/step/run_work_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/call/tool_context.hpp"
#include "agent/step_inputs.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

using test::plan;

RunWorkRecord fresh() { return make_run_work_record(AgentMode::auto_); }

TEST(RunWorkRecord, StartsEmptyWithTheKitOpenOnlyInMotion) {
    EXPECT_FALSE(fresh().motion_kit_opened);
    EXPECT_TRUE(make_run_work_record(AgentMode::motion).motion_kit_opened);
    RunWorkRecord r = fresh();
    for (const char* name : {"read_file", "view_image", "take_screenshot", "read_file", "browser_screenshot"})
        note_tool_call_started(r, name);
    EXPECT_EQ(r.tool_calls, 5u);
    EXPECT_EQ(r.visual_checks, 3u);
    EXPECT_EQ(r.tool_names, (std::set<std::string>{"browser_screenshot", "read_file", "take_screenshot", "view_image"}));
}

TEST(RunWorkRecord, SourceChangesAreReadFromPathArgumentsOnly) {
    const struct {
        const char* tool;
        json args;
        bool ok;
        bool source_changed;
        bool changed_something;
    } cases[] = {
        {"write_file", {{"path", "src/App.TSX"}, {"content", "x"}}, true, true, true},
        {"write_file", {{"path", "README.md"}, {"content", "x"}}, true, false, true},
        {"write_file", {{"path", "src/.rs"}, {"content", "x"}}, true, false, true},  // a dot file
        {"write_file", {{"path", "src/.."}}, true, false, true},
        {"write_file", {{"path", "notes.md"}, {"content", "see main.rs"}}, true, false, true},  // content is no path
        {"write_file", {{"path", "notes.md"}, {"content", "lib.rs"}}, true, false, true},
        {"edit_file", {{"path", " src\\main.RS "}}, true, true, true},
        {"edit_file", {{"path", "notes.md"}, {"old", "a.py"}, {"new", "b.py"}}, true, false, true},
        {"edit_file", {{"path", "src/a.rs"}}, false, false, false},  // a failed call changes nothing
        {"move_path", {{"from", "notes.txt"}, {"to", "tool.py"}}, true, true, true},
        {"copy_path", {{"from", "a.hpp"}, {"to", "b.txt"}}, true, true, true},
        {"delete_path", {{"path", "old.svelte"}}, true, true, true},
        {"make_dir", {{"path", "src/x.rs"}}, true, false, true},
        {"write_file", "src/a.rs", true, false, true},  // arguments that are not an object
        {"read_file", {{"path", "src/a.rs"}}, true, false, false},
    };
    for (const auto& c : cases) {
        RunWorkRecord r = fresh();
        note_tool_call_finished(r, c.tool, c.args, c.ok);
        EXPECT_EQ(r.source_changed_unchecked, c.source_changed) << c.tool << " " << c.args;
        EXPECT_EQ(r.changed_something, c.changed_something) << c.tool << " " << c.args;
        EXPECT_EQ(r.call_failed, !c.ok) << c.tool << " " << c.args;
    }
}

TEST(RunWorkRecord, ACheckOfTheProjectClearsTheSourceFlagEvenWhenItFails) {
    RunWorkRecord r = fresh();
    note_tool_call_finished(r, "write_file", {{"path", "a.go"}}, true);
    ASSERT_TRUE(r.source_changed_unchecked);
    note_tool_call_finished(r, "check_project", json::object(), false);
    EXPECT_FALSE(r.source_changed_unchecked);
    EXPECT_TRUE(r.call_failed);
}

TEST(RunWorkRecord, ScreenActionsSetUsedScreen) {
    struct ComputerUse {
        explicit ComputerUse(bool on) { tools::computer_use_active = on; }
        ~ComputerUse() { tools::computer_use_active = false; }
    };
    const struct {
        const char* tool;
        json args;
        bool full_control;
        bool used_screen;
    } cases[] = {
        {"desktop_click", {{"x", 1}}, false, true},
        {"browser_read", json::object(), false, true},
        {"take_screenshot", {{"target", "screen"}}, false, true},
        {"take_screenshot", {{"url", "http://localhost:3000"}}, false, false},
        {"view_image", {{"path", "a.png"}}, true, true},
        {"view_image", {{"path", "a.png"}}, false, false},
        {"desktop_sequence", json::object(), false, false},  // not among the screen actions
        {"list_dir", json::object(), true, false},
    };
    for (const auto& c : cases) {
        ComputerUse full(c.full_control);
        RunWorkRecord r = fresh();
        note_tool_call_finished(r, c.tool, c.args, true);
        EXPECT_EQ(r.used_screen, c.used_screen) << c.tool;
        EXPECT_EQ(r.changed_something, c.used_screen) << c.tool;
    }
}

TEST(RunWorkRecord, StepsInProgressThatVanishAreLeftOut) {
    RunWorkRecord r = fresh();
    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}, {"B", "in_progress"}}), true);
    RunWorkRecord renamed = r;

    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}}), true);
    EXPECT_EQ(r.left_out_steps, std::vector<std::string>{"B"});
    EXPECT_EQ(r.plan_items, (std::vector<PlanItem>{{"A", PlanStatus::done}}));

    // Renamed in place: a new text at the same position is the same step.
    note_tool_call_finished(renamed, "update_plan", plan({{"A", "done"}, {"C", "in_progress"}}), true);
    EXPECT_TRUE(renamed.left_out_steps.empty());

    // Two spellings of one step leave it out once.
    RunWorkRecord twice = fresh();
    note_tool_call_finished(twice, "update_plan", plan({{"A", "done"}, {"B", "in_progress"}, {" b ", "in_progress"}}), true);
    note_tool_call_finished(twice, "update_plan", plan({{"A", "done"}}), true);
    EXPECT_EQ(twice.left_out_steps, std::vector<std::string>{"B"});

    // Back in another case and spacing: no longer left out.
    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}, {"Z", "pending"}, {"  b\t", "pending"}}), true);
    EXPECT_TRUE(r.left_out_steps.empty());
}

TEST(RunWorkRecord, CallsSinceThePlanChangedCountOnlyWhileStepsAreOpen) {
    RunWorkRecord r = fresh();
    note_tool_call_finished(r, "read_file", json::object(), true);
    EXPECT_EQ(r.calls_since_plan_change, 0u);  // no plan yet

    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}, {"B", "pending"}}), true);
    ASSERT_TRUE(r.last_plan_change.has_value());
    r.checklist_nudges = 2;
    for (int i = 0; i < 11; ++i) note_tool_call_finished(r, "read_file", json::object(), i % 2 == 0);
    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}}), false);  // a failed plan call counts
    EXPECT_EQ(r.calls_since_plan_change, 12u);
    note_tool_call_finished(r, "update_plan", json{{"items", "not a list"}}, true);  // refused: nothing
    EXPECT_EQ(r.calls_since_plan_change, 12u);
    EXPECT_EQ(r.checklist_nudges, 2u);

    note_tool_call_finished(r, "update_plan", plan({{"A", "done"}, {"B", "skipped"}}), true);
    EXPECT_EQ(r.calls_since_plan_change, 0u);
    EXPECT_EQ(r.checklist_nudges, 0u);
    for (int i = 0; i < 12; ++i) note_tool_call_finished(r, "read_file", json::object(), true);
    EXPECT_EQ(r.calls_since_plan_change, 0u);

    // A plan the tool refuses (a step without text) leaves the last accepted one in place.
    note_tool_call_finished(r, "update_plan", plan({{"", "pending"}}), true);
    EXPECT_EQ(r.plan_items, (std::vector<PlanItem>{{"A", PlanStatus::done}, {"B", PlanStatus::skipped}}));
}

TEST(RunWorkRecord, FilmRenderScoreAndFinishCommands) {
    const struct {
        const char* command;
        bool ok;
        bool unscored_before;
        bool unscored_after;
    } cases[] = {
        {"node kit/render-video.mjs --stills", true, false, false},
        {"node kit/render-video.mjs --verify", true, false, false},
        {"node kit/render-video.mjs", true, false, true},
        {"node kit/render-video.mjs", false, false, false},
        {"node kit/finish-film.mjs --draft", true, true, true},
        {"node kit/finish-film.mjs", false, true, false},
        {"node kit/score-video.mjs out.mp4", false, true, false},
        {"node kit/score-video.mjs render-video", true, true, false},
        {"node kit/Render-Video.mjs", true, false, false},  // case-sensitive
    };
    for (const auto& c : cases) {
        RunWorkRecord r = fresh();
        r.film_rendered_unscored = c.unscored_before;
        note_tool_call_finished(r, "run_command", {{"command", c.command}}, c.ok);
        EXPECT_EQ(r.film_rendered_unscored, c.unscored_after) << c.command << " ok=" << c.ok;
    }
}

TEST(RunWorkRecord, OpeningTheMotionKit) {
    const struct {
        json args;
        bool ok;
        bool opened;
    } cases[] = {
        {{{"name", "motion-video"}}, true, true},
        {{{"name", "motion-video"}}, false, false},
        {{{"name", "motion-video"}, {"find", "layout"}}, true, false},
        {{{"name", "motion-video"}, {"save_block", "x"}}, true, false},
        {{{"name", "Motion-Video"}}, true, false},
        {"motion-video", true, false},
    };
    for (const auto& c : cases) {
        RunWorkRecord r = fresh();
        note_tool_call_finished(r, "use_skill", c.args, c.ok);
        EXPECT_EQ(r.motion_kit_opened, c.opened) << c.args;
    }
}

TEST(RunWorkRecord, ResultTexts) {
    const struct {
        const char* tool;
        const char* text;
        bool film_scored;
        bool warning;
    } cases[] = {
        {"run_command", "Score: 8/10. Watch it once (watch_video) before you finish.", true, false},
        {"command_output", "x/10. Watch it once (watch_video) 7/10. Watch it once (watch_video)", true, false},
        {"run_command", "Score: x/10. Watch it once (watch_video)", false, false},
        {"read_file", "8/10. Watch it once (watch_video)", false, false},
        {"desktop_click", R"({"ok":true,"warning":" focus moved "})", false, true},
        {"desktop_click", R"({"ok":true,"warning":"  "})", false, false},
        {"desktop_click", R"({"warning":"x"} trailing)", false, false},
        {"browser_click", R"({"warning":"x"})", false, false},
    };
    for (const auto& c : cases) {
        RunWorkRecord r = fresh();
        note_tool_result_text(r, c.tool, c.text);
        EXPECT_EQ(r.film_scored, c.film_scored) << c.tool << " " << c.text;
        EXPECT_EQ(r.desktop_warning_seen, c.warning) << c.tool << " " << c.text;
    }
}

TEST(RunWorkRecord, ResultSaysNotPassed) {
    EXPECT_TRUE(result_says_not_passed(R"({"passed":false,"output":"1 failed"})"));
    for (const char* text : {R"({"passed":true})", R"({"passed":"false"})", R"({"passed":0})", R"({"ok":false})",
                             R"([{"passed":false}])", "passed: false", ""})
        EXPECT_FALSE(result_says_not_passed(text)) << text;
}

}  // namespace
}  // namespace brind::agent
