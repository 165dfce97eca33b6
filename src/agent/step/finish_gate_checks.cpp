#include "agent/step/finish_gate_checks.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/loop_utilities.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/step/tool_events.hpp"
#include "agent/step/tool_handoff.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/project_prefs.hpp"
#include "state/test_command.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

// The failure output a failing test run hands back to the model, in characters from its end.
constexpr std::size_t k_test_output_chars = 4'000;
// Uncommitted changes listed by name in the summary.
constexpr std::size_t k_listed_changes = 12;

constexpr std::string_view k_first_look_text =
    "Not finished yet: you have not looked at what you made. Render the result and look at the picture: "
    "`take_screenshot` (headless, at widths 375 and 1280) or `browser_screenshot` of "
    "the page you built. Read it against the `threejs-3d` skill's `references/photorealism.md` and "
    "`references/pinnacle-bar.md` (and `references/product-shot.md` when it shows a single hero object). Judge "
    "it like a photograph: is it lit by an environment, not a flat ambient light? Is there one key light with "
    "soft shadows? Do things sit on the ground with contact shadows? Does every surface have its own roughness "
    "and maps? Does fog soften the horizon? Is bloom only on what glows? Write down the three weakest "
    "points - the usual ones are a muddy or plain backdrop, no glow behind the object, flat plastic where glass "
    "and machined metal belong, wax without a bright core. Fix those three, look again, and call done after "
    "that pass.";

constexpr std::string_view k_second_look_text =
    "One look is a first draft with a fix. Render it again now and compare it against `threejs-3d`'s "
    "`references/photorealism.md` layer by layer - environment light, a shadowed key with a rim, per-part "
    "materials with maps, contact shading, fog and atmosphere, a grade pass, bloom only on emissive. Name the "
    "three weakest and fix them, then call done.";

using llm::cancelled_error;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The last `n` characters of a text, cut at a character boundary.
using text::last_chars;

// Whether the run's tool schemas offer a tool of this name, in their compact JSON text.
bool offers_tool(const nlohmann::json& tools, std::string_view name) {
    const std::string compact = tools.dump();
    return compact.find("\"name\":\"" + std::string(name) + "\"") != std::string::npos;
}

std::string run_model(const StepContext& ctx) { return ctx.run_client ? ctx.run_client->route().model : std::string(); }

// What the page check's thread hands back; shared so that an abandoned check owns it.
struct PageCheckJob {
    std::mutex mutex;  // guards result
    std::condition_variable done;
    std::optional<std::optional<PageCheckResult>> result;
};

// The line of the test run and, when it failed, its failure output.
struct TestRun {
    std::string line;
    std::optional<std::string> failure_output;
};

// The project's test command as a loop-made call; nothing when the project has none.
llm::ProviderResult<TestRun> run_tests(PhaseState& state, const std::string& command) {
    auto outcome =
        run_loop_tool_call(state.context, state.record, "run_command", {{"command", command}}, state.services.tools);
    if (!outcome) return std::unexpected(outcome.error());
    // A run that ends within the grace after a stop was most likely ended by the stop itself.
    if (state.context.stopped()) return std::unexpected(cancelled_error());
    if (outcome->ok) return TestRun{"- ✓ Tests passed: `" + command + "`", std::nullopt};
    return TestRun{"- ✗ Tests failed: `" + command + "`",
                   std::string(last_chars(outcome->content, k_test_output_chars))};
}

std::optional<std::string> test_command_for(const state::ProjectPrefs& prefs, const fs::path& folder) {
    if (prefs.test_command && !text::trim(*prefs.test_command).empty()) return prefs.test_command;
    return state::detect_test_command(folder);
}

}  // namespace

std::string_view first_look_text() { return k_first_look_text; }
std::string_view second_look_text() { return k_second_look_text; }

llm::ProviderResult<std::optional<PageCheckResult>> check_page_unless_stopped(const PhaseServices& services,
                                                                              const tools::ToolContext& env,
                                                                              const runtime::CancelToken& stop) {
    auto job = std::make_shared<PageCheckJob>();
    runtime::spawn_blocking([job, check = services.check_app_page, env, stop] {
        std::optional<PageCheckResult> found;
        // A check that breaks down has no page to report.
        try {
            found = check(env, stop);
        } catch (...) {
            found.reset();
        }
        std::lock_guard lock(job->mutex);
        job->result = std::move(found);
        job->done.notify_all();
    });
    const runtime::CancelFlag* flag = stop.get();
    runtime::CancelCallback wake(flag, [job] {
        std::lock_guard lock(job->mutex);
        job->done.notify_all();
    });
    std::unique_lock lock(job->mutex);
    job->done.wait(lock, [&] { return job->result.has_value() || (flag && flag->raised()); });
    if (flag && flag->raised()) return std::unexpected(cancelled_error());
    return std::move(*job->result);
}

GateAnswer page_check_on_done(PhaseState& state, std::string& summary) {
    const StepContext& ctx = state.context;
    if (!ctx.tool_env || read_only_mode(ctx.mode) || !state.services.check_app_page) return std::nullopt;
    auto found = check_page_unless_stopped(state.services, clone_step_context(*ctx.tool_env), ctx.stop);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    const PageCheckResult& page = **found;
    if (page.problems.empty()) {
        summary += "\n\n**Page check**\n- ✓ `" + page.address + "` opens with no errors and shows content";
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (const auto& problem : page.problems) lines.push_back("- " + problem);
    const std::string problems = joined(lines);
    if (state.record.page_nudges >= k_gate_repeat_limit) {
        summary += "\n\n**Page check: still broken**\n" + problems;
        return std::nullopt;
    }
    ++state.record.page_nudges;
    if (ctx.depth == 0)
        ctx.notice("Opened " + page.address + " to check it: " + std::to_string(page.problems.size()) +
                   " problem(s) - sent back to fix before finishing.");
    return GateNudge{"Fixing what the page check found",
                     "Not finished yet: the app opened `" + page.address +
                         "` in a browser and it is broken, so the run continues.\n" + problems +
                         "\nFix each one in the code (never by hiding the error), then call done again."};
}

std::optional<GateNudge> look_check_on_done(PhaseState& state) {
    const StepContext& ctx = state.context;
    RunWorkRecord& record = state.record;
    if (record.look_nudges >= k_gate_repeat_limit) return std::nullopt;
    if (!offers_tool(ctx.tools, "take_screenshot") && !offers_tool(ctx.tools, "browser_screenshot"))
        return std::nullopt;
    if (run_model(ctx) != k_look_check_model) return std::nullopt;
    if (record.visual_checks >= k_gate_repeat_limit || !is_visual_request(ctx.prompt)) return std::nullopt;
    ++record.look_nudges;
    return GateNudge{"Looking at the result first",
                     std::string(record.visual_checks == 0 ? k_first_look_text : k_second_look_text)};
}

std::string repo_state_lines(std::string_view git_status_content) {
    std::string stdout_text;
    const auto parsed = json::parse_strict(git_status_content);
    if (parsed && parsed->is_object()) {
        const auto it = parsed->find("stdout");
        if (it != parsed->end() && it->is_string()) stdout_text = it->get<std::string>();
    }
    std::vector<std::string_view> changes;
    for (std::string_view line : text::split(stdout_text, "\n"))
        if (auto trimmed = text::trim(line); !trimmed.empty()) changes.push_back(trimmed);
    if (changes.empty()) return "- ✓ Repo state: nothing uncommitted";
    std::string out = "- Repo state: " + std::to_string(changes.size()) + " uncommitted change(s)\n";
    for (std::size_t i = 0; i < changes.size() && i < k_listed_changes; ++i) {
        if (i > 0) out += '\n';
        out += "  - `" + std::string(changes[i]) + "`";
    }
    if (changes.size() > k_listed_changes)
        out += "\n  - …and " + std::to_string(changes.size() - k_listed_changes) + " more";
    return out;
}

GateAnswer verify_before_done(PhaseState& state, std::string& summary) {
    const StepContext& ctx = state.context;
    if (!ctx.tool_env || read_only_mode(ctx.mode)) return std::nullopt;
    const fs::path folder(ctx.tool_env->workspace_root);
    const state::ProjectPrefs prefs = state::project_prefs_for(ctx.tool_env->workspace_root.native());
    if (!prefs.verify && !model_verifies_by_default(run_model(ctx), ctx.project_folder.has_value(), ctx.mode))
        return std::nullopt;

    std::vector<std::string> lines;
    const std::uint64_t changed = state.record.changed_files;
    if (changed != 0)
        lines.push_back("- ✓ " + std::to_string(changed) + " changed " + (changed == 1 ? "file" : "files") +
                        " saved on disk as written");
    const std::optional<std::string> command = test_command_for(prefs, folder);
    std::optional<std::string> failure_output;
    if (command) {
        TestRun run = TRY(run_tests(state, *command));
        lines.push_back(std::move(run.line));
        failure_output = std::move(run.failure_output);
    } else {
        lines.push_back("- – No test command found for this project (set one in the project menu)");
    }
    std::error_code ec;
    if (fs::exists(folder / ".git", ec)) {
        auto status = run_loop_tool_call(ctx, state.record, "git_status", nlohmann::json::object(), state.services.tools);
        if (!status) return std::unexpected(status.error());
        if (ctx.stopped()) return std::unexpected(cancelled_error());
        if (status->ok) lines.push_back(repo_state_lines(status->content));
    }
    if (failure_output && state.record.test_nudges < k_gate_repeat_limit) {
        ++state.record.test_nudges;
        return GateNudge{"Fixing failing tests",
                         "Not finished yet: Verify before done ran `" + *command +
                             "` and the tests failed, so the run continues.\n" + *failure_output +
                             "\nFix what makes them fail - never by weakening, skipping or deleting tests - then "
                             "call done again."};
    }
    summary += "\n\n**Verified before done**\n" + joined(lines);
    return std::nullopt;
}

}  // namespace brind::agent
