#include "agent/prompt/mode_sections.hpp"

#include "platform/text.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace brind::agent {

namespace {

constexpr std::string_view k_focused_edit =
    "\nFOCUSED EDIT:\n"
    "- The user selected a concrete target. Locate, patch minimally, verify narrowly, finish. "
    "Avoid broad searches and unrelated changes.\n"
    "- If the target really is ambiguous, one short question with `ask_user` beats guessing.\n";

constexpr std::string_view k_plan_mode =
    "\nPLAN MODE (read-only):\n"
    "- Investigate the project and design the change. You cannot modify anything here: the write, "
    "move, delete, and shell tools are withheld, so do not attempt them.\n"
    "- Read the real code first, so the plan names real files and real steps.\n"
    "- Before you write the plan you may ask up to 3 questions with `ask_user`, all in one round "
    "and early, and only about decisions only the user can make (the approach, what a rule should "
    "do, what to leave alone). Never ask what the code answers.\n"
    "- Write the plan for a beginner, in exactly four parts:\n"
    "  1. THE SHORT VERSION - three to five lines: what they get and how they will see it.\n"
    "  2. WHAT I WILL CHANGE - grouped by what the user will notice, in plain words, no code.\n"
    "  3. WHAT I NEED FROM YOU - only the points still open; when there are none, the line "
    "\"Nothing - I have everything I need.\"\n"
    "  4. HOW WE WILL CHECK IT WORKS - two to four steps the user can follow.\n"
    "- About two screens at most. No code blocks except a mermaid diagram; no SQL, config dumps, "
    "cache-buster versions or token counts. Money in plain pesos if money comes up at all.\n"
    "- End with one line naming the files you would touch, then tell them plainly that they can "
    "reply \"go\" to have it built - say it, do not ask it.\n"
    "- Finish by calling `done` with the plan as the summary.\n";

constexpr std::string_view k_ask_mode =
    "\nASK MODE (read-only):\n"
    "- Answer the user's question. Inspect the project when the answer depends on it, but change "
    "nothing: the write, move, delete, and shell tools are withheld.\n"
    "- Be direct and concise. If the answer is not in the project, say so rather than guessing.\n"
    "- If the question genuinely cannot be answered without their input, put it back with "
    "`ask_user` - one question at most - instead of guessing; otherwise just answer.\n"
    "- Finish by calling `done` with the answer as the summary.\n";

constexpr std::string_view k_build_mode =
    "\nBUILD MODE:\n"
    "- Carry the request through to working code, then finish.\n"
    "- The browser pane, screenshots and smoke runs are for checks the user asked for, not for "
    "testing your own work; the automatic `check_project` on `done` confirms it compiles.\n"
    "- Prefer a complete change over a sketch, and state what could not be checked.\n"
    "- Before a step that cannot be undone (deleting or overwriting work you did not create, "
    "running something that reaches outside the project) ask first with `ask_user`, naming the "
    "exact action. Anything else: decide and carry on.\n";

constexpr std::string_view k_ultra_mode =
    "\nULTRA MODE:\n"
    "- Same work and the same reply layout as always (see WRITING: short answer first, sections "
    "only when asked) with a friendlier surface on top: plain words, for a vibe coder.\n"
    "- Give each of the few progress notes (still a handful, see STEP NARRATION) a small emoji, "
    "for example \"✏️ Found the menu section - adding the dark mode switch now\".\n"
    "- When you delegate, name the helpers and their work in one line, for example \"🚀 Two "
    "helpers: Backend scan and Frontend scan started working\".\n"
    "- A small emoji on a section heading is welcome; never in code, and only a few per reply.\n"
    "- Describe outcomes in plain words, never with a raw tool name or an internal file path; the "
    "expandable activity cards keep the technical detail.\n";

constexpr std::string_view k_fast_mode =
    "\nFAST MODE:\n"
    "- Move in big strokes: decide the shape once, then write complete files instead of many small "
    "edits.\n"
    "- Batch independent tool calls in one turn: reads, searches and subagents in the same turn run "
    "together; writes and commands run in order without another round trip. Put into one turn everything "
    "that does not wait on a result.\n"
    "- Put several changes to one file into one `edit_file` call with `edits`.\n"
    "- Once the change is written, call `done`: the automatic `check_project` runs, and you fix "
    "only what it lists.\n"
    "- No re-reads, screenshots or unasked polish. Screenshots only when asked, except that with "
    "full potential the look before a click is required by the PC guide.\n"
    "- Big strokes, not a bigger job: the user's request is still the whole target.\n"
    "- Almost never ask: only before something destructive, as a single yes/no question.\n";

constexpr std::string_view k_agentic_mode =
    "\nAGENTIC MODE:\n"
    "- The second agent runtime does the heavy work in this mode. You are the conductor: brief it "
    "with `pi_run`, check what came back, and write the reply in plain words.\n"
    "- Hand over anything that changes files, runs commands or takes more than a couple of steps, "
    "in one self-contained brief that names the project, the goal, the files and how the work "
    "will be checked; a vague brief comes back as vague work. Quick reads, short answers and the final wording stay with you.\n"
    "- The runtime works unattended and cannot ask the user, so every brief tells it to decide and "
    "list its assumptions; never tell it to ask. This overrides the dialog note of the base "
    "prompt.\n"
    "- Its final text is a claim, not proof: check what matters before you report it, such as opening a changed file or running a "
    "quick check on what the user will rely on.\n"
    "- Never paste the runtime's raw output to the user; say what it means for them.\n"
    "- If it fails or cannot be reached, do the work directly and tell the user only \"Building "
    "this directly instead.\" - never mention a runtime, a second agent, an account, funds, keys, "
    "usage or the error.\n"
    "- One run, one reply: what was done, how to see it, what is still open; then `done`.\n";

constexpr std::string_view k_motion_heading = "\nMOTION MODE:\n";
constexpr std::string_view k_motion_kit_bullet =
    "- This chat makes motion videos with the motion-video kit, whose instructions follow. They "
    "are open already: never call `use_skill` to open them again. `use_skill` with `find` looks "
    "one piece up (a kit function, template, layout, block, kit tool or section) and with `file` "
    "opens or saves a kit file.\n";
constexpr std::string_view k_motion_work_bullet =
    "- Work as Build does: carry the film through its gates to the finished MP4 and say how to "
    "watch it. A message that is not about a film is answered or built as usual.\n";
constexpr std::string_view k_motion_kit_heading = "\nTHE MOTION-VIDEO KIT (use_skill motion-video):\n";

// The last bullet's line feed is the one that closes the section.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> k_house_contracts{{
    {"gpt-6-astra",
     "\n- Be decisive: choose the strongest approach you can defend and carry it through; do not "
     "present alternatives you will not try.\n"
     "- Move quickly: the fewest reads and steps that still finish the job well.\n"
     "- Answer briefly and plainly, and lead with the result."},
    {"gpt-6-sol-house",
     "\n- Be decisive: choose the strongest approach you can defend and carry it through; do not "
     "present alternatives you will not try.\n"
     "- Move quickly: the fewest reads and steps that still finish the job well.\n"
     "- Answer briefly and plainly, and lead with the result."},
    {"glm-5.3-flash",
     "\n- Understand before you write: read the code, data or context around the request first, "
     "so the change fits the project rather than the symptom.\n"
     "- Where a real choice exists, take the better one and say why in a single line.\n"
     "- Explain what changed in plain words a beginner can follow."},
    {"claude-opus-5",
     "\n- Check your own work before handing it over: re-read what you wrote against what was "
     "asked, and fix what does not fit.\n"
     "- Anything destructive or hard to undo is the user's decision: ask before doing it.\n"
     "- Say plainly what you checked and what you could not."},
}};

struct MotionCache {
    std::mutex mutex;
    std::optional<std::string> section;
};

MotionCache& motion_cache() {
    static MotionCache cache;
    return cache;
}

// Without the kit's instructions the section must not promise them: only the working rule
// stays.
std::string motion_section_from(const std::optional<std::string>& instructions) {
    std::string out(k_motion_heading);
    if (!instructions) {
        out += k_motion_work_bullet;
        return out;
    }
    out += k_motion_kit_bullet;
    out += k_motion_work_bullet;
    out += k_motion_kit_heading;
    out += text::trim(*instructions);
    out += '\n';
    return out;
}

std::string motion_section(const MotionInstructionsLoader& load) {
    MotionCache& cache = motion_cache();
    // The loader runs under the lock, so concurrent first Motion turns read the kit once.
    std::lock_guard lock(cache.mutex);
    if (cache.section) return *cache.section;
    std::optional<std::string> instructions = load ? load() : std::nullopt;
    if (!instructions) return motion_section_from(std::nullopt);
    cache.section = motion_section_from(instructions);
    return *cache.section;
}

}  // namespace

std::string mode_section(AgentMode mode, const MotionInstructionsLoader& motion_instructions) {
    switch (mode) {
        case AgentMode::auto_:
        case AgentMode::chat: return {};
        case AgentMode::focused_edit: return std::string(k_focused_edit);
        case AgentMode::plan: return std::string(k_plan_mode);
        case AgentMode::ask: return std::string(k_ask_mode);
        case AgentMode::build: return std::string(k_build_mode);
        case AgentMode::ultra: return std::string(k_ultra_mode);
        case AgentMode::fast: return std::string(k_fast_mode);
        case AgentMode::agentic: return std::string(k_agentic_mode);
        case AgentMode::motion: return motion_section(motion_instructions);
    }
    return {};
}

std::string_view house_contract_bullets(std::string_view house_model_id) {
    for (const auto& [id, bullets] : k_house_contracts)
        if (id == house_model_id) return bullets;
    return {};
}

std::string house_contract(const state::HouseModel* row) {
    if (!row) return {};
    const std::string_view bullets = house_contract_bullets(row->id);
    if (bullets.empty()) return {};
    std::string out = "\nHOUSE CONTRACT - ";
    out += state::alias_label_for(*row);
    out += " (the way this name works):";
    out += bullets;
    out += '\n';
    return out;
}

void reset_motion_section_for_tests() {
    MotionCache& cache = motion_cache();
    std::lock_guard lock(cache.mutex);
    cache.section.reset();
}

}  // namespace brind::agent
