#pragma once
// What the model has actually done with its tools during one run: how many calls it made,
// which tools it used, whether it changed files or drove the screen, whether a call failed,
// what its checklist says, and a few facts about film work. The finish checks read it when
// the model claims to be done; the step loop reads it for its own decisions.
//
// One record per run, updated only on the run's own task, one call at a time, so it needs no
// lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run/agent_mode.hpp"
#include "tools/plan/plan_tool.hpp"

namespace brind::agent {

using tools::PlanItem;
using tools::PlanStatus;

struct RunWorkRecord {
    std::uint32_t tool_calls = 0;     // calls started
    std::uint32_t visual_checks = 0;  // view_image, watch_video, take_screenshot, browser_screenshot
    std::set<std::string> tool_names;

    std::vector<PlanItem> plan_items;          // the last accepted checklist
    std::vector<std::string> left_out_steps;   // steps in progress that vanished from the plan
    std::optional<std::chrono::steady_clock::time_point> last_plan_change;
    std::uint32_t calls_since_plan_change = 0;

    std::uint32_t checklist_nudges = 0;
    std::uint32_t plan_nudges = 0;
    std::uint32_t film_score_nudges = 0;
    std::uint32_t motion_kit_nudges = 0;
    std::uint32_t disk_check_nudges = 0;
    std::uint32_t project_checks = 0;
    std::uint32_t page_nudges = 0;
    std::uint32_t look_nudges = 0;
    std::uint32_t test_nudges = 0;
    std::uint64_t changed_files = 0;  // written by the final disk check

    bool source_changed_unchecked = false;  // a source file was written since the last check_project
    // The next four hold for the current step only: the loop clears them before each tool phase.
    bool changed_something = false;  // a file tool or an interactive screen action succeeded
    bool used_screen = false;        // an interactive screen action succeeded
    bool desktop_warning_seen = false;
    bool call_failed = false;
    bool film_rendered_unscored = false;
    bool motion_kit_opened = false;
    bool film_scored = false;
    bool ask_gate_used = false;
    bool skill_gate_used = false;
    bool motion_note_given = false;  // the motion-video note went into this turn's history
};

// An empty record for a run in `mode`: a Motion run starts with the kit open.
RunWorkRecord make_run_work_record(AgentMode mode);

// Before a call runs.
void note_tool_call_started(RunWorkRecord& record, std::string_view tool_name);
// After the call's result is known.
void note_tool_call_finished(RunWorkRecord& record, std::string_view tool_name, const nlohmann::json& arguments,
                             bool ok);
// After the call, with the text of its result.
void note_tool_result_text(RunWorkRecord& record, std::string_view tool_name, std::string_view result_text);

// True only for a JSON object whose "passed" is false.
bool result_says_not_passed(std::string_view result_text);

// Two step texts name the same step when their keys are equal: white space runs folded to one
// blank, trimmed, lower-cased.
std::string plan_step_key(std::string_view step_text);
bool has_unfinished_steps(const std::vector<PlanItem>& items);

}  // namespace brind::agent
