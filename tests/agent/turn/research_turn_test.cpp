#include "agent/turn/agent_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/step_fixture.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "search/research_session.hpp"
#include "state/app_state.hpp"

namespace brind::agent {
namespace {

using brind::testing::WireReply;
using brind::testing::WireStep;
using nlohmann::json;
using test::chunk;
using test::tool_reply;

struct ResearchClock {
    runtime::ManualClock clock;
    ResearchClock() { runtime::set_clock_for_tests(&clock); }
    ~ResearchClock() { runtime::set_clock_for_tests(nullptr); }
};

json page_of(const std::string& url) {
    if (url.find("a.example") != std::string::npos)
        return {{"url", url}, {"title", "Rain on Upland Farms"}, {"authors", {"Alda Quenby"}}, {"date", "2021-03-09"},
                {"text", "Rain."}};
    if (url.find("b.example") != std::string::npos)
        return {{"url", url}, {"title", "Soil and Water Today"}, {"authors", {"Bram Tolliver"}}, {"date", "2020"},
                {"text", "Soil."}};
    if (url.find("c.example") != std::string::npos)
        return {{"url", url}, {"title", "<img src=x onerror=alert(1)>"}, {"authors", {"Cyra Varrick"}},
                {"date", "2019"}, {"text", "Crops."}};
    return {{"url", url}, {"title", "Rice"}, {"text", "Anyone can edit."}};
}

WireReply streamed(const std::vector<std::string>& pieces, bool cut) {
    WireReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.steps.push_back(WireStep::sse(chunk({{"role", "assistant"}, {"content", ""}})));
    for (const std::string& p : pieces) r.steps.push_back(WireStep::sse(chunk({{"content", p}})));
    if (cut) {
        r.steps.push_back(WireStep::cut());
    } else {
        r.steps.push_back(WireStep::sse(chunk(json::object(), "stop")));
        r.steps.push_back(WireStep::sse_done());
    }
    return r;
}

// The answer the page shows: the chunks after the last thrown-away attempt.
std::string shown_answer(test::Page& page) {
    page.emitter->flush();
    std::lock_guard lock(page.mutex);
    std::string out;
    for (const json& e : page.events) {
        if (e["kind"] == "stream_discarded") out.clear();
        if (e["kind"] == "assistant_chunk") out += e["text"].get<std::string>();
    }
    return out;
}

TEST(ResearchTurn, TheReportGetsCitationsAndTheListOfSources) {
    ResearchClock clock;
    test::LoopbackRun run;
    run.app = state::AppState::create(test::loopback_settings(run.home.root.path() / "work"), std::nullopt);
    run.stop = run.services->runs->begin_run("sess-r");

    RunHookParts parts;
    parts.tools.gate = [](std::string_view, const StepContext&,
                          const json&) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> { return std::nullopt; };
    parts.tools.dispatch = [](const std::optional<tools::ToolContext>&, std::string_view name, const json& args,
                              const runtime::CancelToken&) {
        if (name != "read_page") return tools::ToolOutcome{"failed", "ERROR: no such tool", std::nullopt, false};
        return tools::ToolOutcome{"Read", page_of(args.value("url", "")).dump(), std::string("page"), true};
    };
    RunHooks hooks = build_run_hooks(std::move(parts));
    std::vector<std::string> model_saw;
    // The report step stands in for the plan's helpers: once the pages are read it prepares
    // the sources from the notes and switches the citation filter on.
    hooks.drive_tools = [tools_phase = hooks.drive_tools, &model_saw](std::span<const llm::ToolCall> calls,
                                                                       const StepContext& ctx,
                                                                       std::vector<llm::ChatMessage>& history,
                                                                       const StepResult& step) {
        auto phase = tools_phase(calls, ctx, history, step);
        for (const auto& m : history)
            if (m.role == "tool") model_saw.push_back(m.content);
        EXPECT_TRUE(ctx.research_session && ctx.research_session->session);
        if (ctx.research_session && ctx.research_session->session)
            search::begin_research_report(*ctx.research_session->session,
                                          {{"Rain", true, "Rain [S1]. Soil [S2]. Crops [S3]."}});
        return phase;
    };
    hooks.tool_list = [](const TurnFacts&) {
        return json::array({json{{"type", "function"}, {"function", {{"name", "read_page"}}}}});
    };
    run.services->hooks = std::make_shared<const RunHooks>(std::move(hooks));

    run.server.enqueue(tool_reply({{"call_1", "read_page", {{"url", "https://a.example/rain"}}},
                                   {"call_2", "read_page", {{"url", "https://b.example/soil"}}},
                                   {"call_3", "read_page", {{"url", "https://en.wikipedia.org/wiki/Rice"}}},
                                   {"call_4", "read_page", {{"url", "https://c.example/crops"}}}}));
    // The connection breaks off inside a marker; the run asks the model to carry on from there,
    // and the half marker of the cut attempt is dropped when the next attempt starts.
    run.server.enqueue(streamed({"# Rice\n\nRain falls [S", "1, S"}, true));
    run.server.enqueue(streamed({"[S1, S2", "] on farms", " [S3][S", "9].  ", "\n\n## Refer",
                                 "ences\n1. Made up", " source [S1]\n"},
                                false));

    AgentTurn turn;
    turn.session_id = "sess-r";
    turn.prompt = "Write a report about rice";
    turn.mode = AgentMode::chat;
    turn.research = ReportLength::standard;
    auto result = run_agent(turn, run.env());
    ASSERT_TRUE(result) << result.error().message();

    ASSERT_EQ(model_saw.size(), 4u);
    EXPECT_EQ(json::parse(model_saw[0])["source"], "S1");
    EXPECT_EQ(json::parse(model_saw[1])["source"], "S2");
    EXPECT_TRUE(json::parse(model_saw[2])["source"].is_null());
    EXPECT_EQ(json::parse(model_saw[3])["source"], "S3");

    const std::string expected =
        "# Rice\n\nRain falls (Quenby, 2021; Tolliver, 2020) on farms (Varrick, 2019).\n\n## References\n\n"
        "Quenby, A. (2021, March 9). *Rain on Upland Farms*. https://a.example/rain\n\n"
        "Tolliver, B. (2020). *Soil and Water Today*. https://b.example/soil\n\n"
        "Varrick, C. (2019). *<img src=x onerror=alert(1)>*. https://c.example/crops";
    EXPECT_EQ(result->summary, expected);
    EXPECT_EQ(shown_answer(run.page), expected);
    EXPECT_EQ(run.page.of("notice").size(), 1u);
    // Every chunk belongs to the run itself, and the list is shown once.
    for (const json& c : run.page.of("assistant_chunk")) EXPECT_TRUE(c["parentId"].is_null());
    const std::string all = run.page.text_of("assistant_chunk");
    EXPECT_EQ(all.find("## References"), all.rfind("## References"));
}

TEST(ResearchTurn, OtherTurnsHaveNoSession) {
    test::LoopbackRun run;
    run.app = state::AppState::create(test::loopback_settings(run.home.root.path() / "work"), std::nullopt);
    run.stop = run.services->runs->begin_run("sess-p");
    bool seen = false;
    RunHooks hooks;
    hooks.drive_tools = [&](std::span<const llm::ToolCall>, const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                            const StepResult&) -> llm::ProviderResult<ToolPhaseResult> {
        seen = true;
        EXPECT_FALSE(ctx.research_session);
        std::vector<std::string> ids{"call_1"};
        fill_missing_tool_results(history, ids);
        return ToolPhaseResult{};
    };
    run.services->hooks = std::make_shared<const RunHooks>(std::move(hooks));
    run.server.enqueue(tool_reply({{"call_1", "read_page", {{"url", "https://a.example/rain"}}}}));
    run.server.enqueue(test::text_reply({"Plain [S1] text.  "}));
    AgentTurn turn;
    turn.session_id = "sess-p";
    turn.prompt = "hello";
    turn.mode = AgentMode::chat;
    auto result = run_agent(turn, run.env());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(seen);
    EXPECT_EQ(run.page.text_of("assistant_chunk"), "Plain [S1] text.  ");
}

}  // namespace
}  // namespace brind::agent
