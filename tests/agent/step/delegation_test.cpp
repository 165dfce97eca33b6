// Delegation to a second agent runtime, through a real child program behind the seam: a
// script whose reports the runtime reads on a reader thread of its own.
#include "agent/step/delegation.hpp"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "agent/step_fixture.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

// Runs `script` with sh; a line "@start ID NAME" or "@end ID NAME ok|failed" is a tool
// report, any other line is answer text and output.
DelegatedRuntime script_runtime(std::string script) {
    return [script](const DelegatedRun& run) -> Result<DelegatedResult> {
        FILE* child = ::popen(("sh -c '" + script + "'").c_str(), "r");
        if (!child) return fail("could not start the runtime");
        DelegatedResult result;
        std::thread reader([&] {
            char line[4096];
            while (std::fgets(line, sizeof line, child)) {
                std::string l(line);
                if (!l.empty() && l.back() == '\n') l.pop_back();
                char id[64], name[64], status[16];
                if (std::sscanf(l.c_str(), "@start %63s %63s", id, name) == 2) {
                    run.on_activity({DelegatedReport::Kind::tool_started, id, name, json{{"path", "a"}}, false, ""});
                } else if (std::sscanf(l.c_str(), "@end %63s %63s %15s", id, name, status) == 3) {
                    run.on_activity({DelegatedReport::Kind::tool_finished, id, name, nullptr,
                                     std::string(status) == "ok", ""});
                } else {
                    run.on_activity({DelegatedReport::Kind::text, "", "", nullptr, false, l + "\n"});
                    result.output += l + "\n";
                }
            }
        });
        reader.join();
        const int status = ::pclose(child);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.success = result.exit_code == 0;
        result.usage = {100, 20, 5};
        return result;
    };
}

struct DelegationRun {
    test::Page page;
    StepContext ctx;
    DelegationRun() {
        ctx.session_id = "s-pi";
        ctx.events = page.emitter;
        ctx.stop = runtime::make_cancel_token();
        ctx.tool_env = tools::ToolContext{.workspace_root = "/tmp"};
    }
    tools::ToolOutcome call(const DelegationServices& services, std::string prompt = "Fix the build\nthen test") {
        return delegate_to_cli(ctx, llm::ToolCall{"pi-1", "pi_run", {{"prompt", std::move(prompt)}}}, services);
    }
};

TEST(Delegation, ActivityBecomesEventsUnderTheCard) {
    DelegationRun d;
    DelegationServices services;
    services.engine = script_runtime(
        "echo \"@start t1 Read\"; echo \"@end t1 Read ok\"; echo \"@start t2 Bash\"; echo \"@end t2 Bash failed\"; "
        "echo \"@start t3 bash\"; echo \"@start t4 notebook_edit\"; echo \"   \"; echo \"All fixed.\"");
    const auto out = d.call(services);
    ASSERT_TRUE(out.ok) << out.content;
    EXPECT_EQ(out.summary, "spawned sub agents (4 tool call(s))");
    EXPECT_EQ(json::parse(out.content), (json{{"ok", true}, {"exitCode", 0}, {"output", "   \nAll fixed.\n"}}));

    const auto calls = d.page.of("tool_call");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["name"], "read_file");
    EXPECT_EQ(calls[0]["parentId"], "pi-1");
    EXPECT_EQ(calls[3]["name"], "run_command");
    const auto results = d.page.of("tool_result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["summary"], "Read");
    EXPECT_EQ(results[1]["summary"], "Ran a command failed");
    EXPECT_EQ(d.page.text_of("assistant_chunk"), "All fixed.\n");
    const auto end = d.page.of("subagent_end").at(0);
    EXPECT_EQ(end["summary"], "All fixed.");
    EXPECT_EQ(end["toolCalls"], 4);
    EXPECT_EQ(end["toolsUsed"], json({"read_file", "run_command"}));
    EXPECT_EQ(d.page.of("call_usage").size(), 1u);
    EXPECT_EQ(d.page.of("subagent_start").at(0)["description"], "Fix the build");
}

TEST(Delegation, ExitCodeTwoAndMissingRuntime) {
    DelegationRun d;
    DelegationServices services;
    services.engine = script_runtime("echo \"  broke  \"; exit 2");
    const auto failed = d.call(services);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.summary, "delegation failed (exit 2)");
    EXPECT_EQ(failed.content, "ERROR: the delegated agent exited with code 2: broke");
    EXPECT_EQ(d.page.of("subagent_end").at(0)["ok"], false);

    const auto missing = d.call(DelegationServices{});
    EXPECT_EQ(missing.summary, "delegation failed");
    EXPECT_EQ(missing.content,
              "ERROR: delegation failed: the second agent runtime is not available in this build yet");
    EXPECT_EQ(d.page.of("subagent_end").at(1)["toolCalls"], 0);

    const auto blank = d.call(services, "  \n ");
    EXPECT_EQ(blank.content, "ERROR: delegation requires a non-empty prompt");
    EXPECT_EQ(d.page.of("subagent_start").size(), 2u);
}

TEST(Delegation, CardLabels) {
    const std::string seventy_two(72, 'x');
    EXPECT_EQ(delegation_card_label("\n  " + seventy_two + "  \nmore"), seventy_two);
    EXPECT_EQ(delegation_card_label(std::string(73, 'y')), std::string(69, 'y') + "...");
    EXPECT_EQ(delegation_card_label(" \n\t\n"), "Delegated work");
    EXPECT_EQ(normalize_delegated_tool_name("  Read "), "read_file");
    EXPECT_EQ(normalize_delegated_tool_name("MultiEdit"), "edit_file");
    EXPECT_EQ(normalize_delegated_tool_name(""), "run_command");
    EXPECT_EQ(normalize_delegated_tool_name("spawn_agent"), "task");
}

}  // namespace
}  // namespace brind::agent
