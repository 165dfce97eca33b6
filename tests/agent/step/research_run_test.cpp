// A research run's plan with the real research session: its section helpers against the
// loopback chat-completions server, whose handler answers by the section named in the
// request; the fallback notes of a stopped plan; the reference list of the cited sources.
#include "agent/step/research_run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/helper_runs.hpp"
#include "agent/step/research_seams.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/subagent.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/json.hpp"
#include "search/research_sources.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

// The section a request comes from ("Your section: ..." of its task), empty for the run.
std::string section_of(const testing::WireRequest& r) {
    const json messages = r.json()["messages"];
    if (messages.size() < 2 || !messages[0]["content"].get<std::string>().starts_with(k_research_helper_lead))
        return "";
    const std::string task = messages[1]["content"].get<std::string>();
    const std::size_t at = task.find("Your section: ") + 14;
    return task.substr(at, task.find('\n', at) - at);
}

json plan_of(const std::vector<std::string>& headings) {
    json sections = json::array();
    for (const auto& h : headings) sections.push_back({{"heading", h}, {"brief", "All about " + h}});
    return {{"title", "Honey bees"}, {"sections", sections}};
}

// A research run at depth 0 whose model is the loopback server.
struct ResearchRun {
    testing::WireServer server;
    test::Page page;
    StepContext ctx;
    ToolServices services;

    ResearchRun() {
        state::ModelRoute route;
        route.provider = "custom-wire";
        route.model = "wire-model";
        route.key = "sk-research";
        route.base_url = server.base_url("/v1");
        route.effort = "medium";
        ctx.session_id = "s-research";
        ctx.mode = AgentMode::chat;  // a research turn's mode
        ctx.events = page.emitter;
        ctx.stop = runtime::make_cancel_token();
        ctx.run_client = *open_run_client(route, "medium", false, false, std::make_shared<llm::RuntimeKeys>());
        ctx.step_limit = 60;
        ctx.step_budget = std::make_shared<std::atomic<std::uint32_t>>(60);
        ctx.work_record = std::make_shared<RunWorkRecord>();
        ctx.research_session = make_research_session(search::CitationStyle::apa, search::ReportLength::standard);
        services.gate = [](std::string_view, const StepContext&,
                           const json&) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> {
            return std::optional<tools::ToolOutcome>();
        };
        services.dispatch = [](const std::optional<tools::ToolContext>&, std::string_view name, const json&,
                               const runtime::CancelToken&) {
            return tools::ToolOutcome{std::string(name) + " ran", R"({"ok":true})", std::nullopt, true};
        };
    }
    llm::ProviderResult<tools::ToolOutcome> plan(json arguments, const std::string& id = "rp") {
        return execute_tool_call(SubagentAllowance{true, 30}, ctx, llm::ToolCall{id, "research_plan", std::move(arguments)},
                                 services);
    }
    search::ResearchSession& session() { return *ctx.research_session->session; }
};

TEST(ResearchPlanRun, FiveSectionsRunFourAtOnce) {
    ResearchRun run;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entered;
    std::set<std::string> finish;
    int active = 0;
    int most = 0;
    run.server.on_request([&](const testing::WireRequest& r) {
        const std::string section = section_of(r);
        std::unique_lock lock(mutex);
        entered.push_back(section);
        most = std::max(most, ++active);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return finish.contains(section); });
        --active;
        return test::text_reply({"- " + section + " matter. [S1]"});
    });
    const std::vector<std::string> headings = {"Hives", "Food", "Dance", "Queens", "Threats"};
    auto pending = std::async(std::launch::async, [&] { return run.plan(plan_of(headings)); });
    const auto let_finish = [&](const std::string& section) {
        std::lock_guard lock(mutex);
        finish.insert(section);
        changed.notify_all();
    };
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered.size() == 4; }));
        EXPECT_EQ(std::set<std::string>(entered.begin(), entered.end()),
                  (std::set<std::string>{"Hives", "Food", "Dance", "Queens"}));
    }
    let_finish("Hives");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered.size() == 5; }));
        EXPECT_EQ(entered.back(), "Threats");
    }
    for (const auto& h : headings) let_finish(h);
    const auto got = pending.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->summary, "5 of 5 sections researched");
    EXPECT_EQ(most, 4);
    const json rules = json::parse(got->content);
    EXPECT_FALSE(rules.dump().empty());

    const auto swarm = run.page.of("swarm");
    ASSERT_EQ(swarm.size(), 1u);
    EXPECT_EQ(swarm[0]["limit"], 4);
    EXPECT_EQ(swarm[0]["members"], json({"rp-1", "rp-2", "rp-3", "rp-4", "rp-5"}));
    // Research helpers search and read, nothing else.
    const json first = run.server.requests().at(0).json();
    std::vector<std::string> offered;
    for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"web_search", "read_page"}));

    // Neither a second plan nor a crew follows.
    EXPECT_EQ(run.plan(plan_of(headings), "rp2")->content,
              "ERROR: the research already ran - write the report from the notes you have");
    run.ctx.crew_enabled = true;
    run.ctx.mode = AgentMode::auto_;  // a mode that offers the crew
    EXPECT_EQ(execute_tool_call(SubagentAllowance{true, 30}, run.ctx,
                                {"c1", "crew", {{"pieces", {{{"prompt", "a"}}, {{"prompt", "b"}}}}}}, run.services)
                  ->summary,
              "crew already ran");
}

TEST(ResearchPlanRun, RefusalsAndSectionsWithoutNotes) {
    ResearchRun run;
    run.ctx.mode = AgentMode::auto_;  // a mode whose helpers may end with `done`
    run.ctx.depth = 1;
    EXPECT_EQ(run.plan(plan_of({"A", "B", "C"}))->content, "ERROR: research_plan is not available here; continue without it.");
    run.ctx.depth = 0;
    const auto none = run.ctx.research_session;
    run.ctx.research_session = nullptr;
    EXPECT_EQ(run.plan(plan_of({"A", "B", "C"}))->summary, "research_plan unavailable");
    run.ctx.research_session = none;
    const auto refused = run.plan(plan_of({"A", "B"}));
    EXPECT_EQ(refused->summary, "research plan refused");
    EXPECT_TRUE(refused->content.starts_with("ERROR: The plan needs 3 to 5 sections")) << refused->content;
    EXPECT_TRUE(run.server.requests().empty());

    // Plain text is the notes of a section; an empty JSON summary is none.
    run.server.on_request([](const testing::WireRequest& r) {
        const std::string section = section_of(r);
        if (section == "B") return test::tool_reply({{"d-b", "done", {{"summary", ""}}}});
        return test::text_reply({section + " notes."});
    });
    const auto got = run.plan(plan_of({"A", "B", "C"}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->summary, "2 of 3 sections researched");
}

TEST(ResearchPlanRun, AStopStreamsTheNotesGatheredSoFar) {
    for (const bool with_notes : {true, false}) {
        ResearchRun run;
        testing::WireReply silent;
        silent.never_answer = true;
        run.server.on_request([&](const testing::WireRequest& r) {
            const std::string section = section_of(r);
            if (with_notes && section != "Threats") return test::text_reply({"- " + section + " facts."});
            return silent;
        });
        auto pending = std::async(std::launch::async, [&] { return run.plan(plan_of({"Hives", "Food", "Threats"})); });
        ASSERT_TRUE(testing::eventually([&] { return run.page.of("subagent_end").size() == (with_notes ? 2u : 0u) &&
                                                     run.server.requests().size() == 3; }));
        run.ctx.stop->raise();
        const auto got = pending.get();
        EXPECT_EQ(helpers_running(), 0u);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "cancelled");
        // The helpers' own answers stream under their ids; the run's answer has no parent.
        std::string shown;
        std::set<std::string> helpers;
        for (const auto& c : run.page.of("assistant_chunk")) {
            if (c["parentId"].is_null()) shown += c["text"].get<std::string>();
            else helpers.insert(c["parentId"].get<std::string>());
        }
        if (!with_notes) {
            EXPECT_EQ(shown, "");
            run.server.release();
            continue;
        }
        EXPECT_EQ(helpers, (std::set<std::string>{"rp-1", "rp-2"}));
        EXPECT_TRUE(shown.starts_with("Notes gathered before the report stopped:\n\n### Hives\n\n")) << shown;
        EXPECT_NE(shown.find("### Food\n\n"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Threats"), std::string::npos) << shown;
        run.server.release();
    }
}

TEST(ResearchPlanRun, PagesTheHelpersReadAndCiteMakeTheReferenceList) {
    ResearchRun run;
    run.services.dispatch = [](const std::optional<tools::ToolContext>&, std::string_view name, const json& args,
                               const runtime::CancelToken&) {
        const std::string url = args.value("url", "");
        const json page = {{"url", url}, {"title", "Page " + url.substr(8, 1)}, {"authors", {"Alda Quenby"}},
                           {"date", "2021"}, {"text", "Facts."}};
        return tools::ToolOutcome{std::string(name), page.dump(), std::nullopt, true};
    };
    // Each helper reads its own page and cites it; the third page is read but cited by nobody.
    run.server.on_request([](const testing::WireRequest& r) {
        const std::string section = section_of(r);
        const std::string host = section == "Hives" ? "a" : section == "Food" ? "b" : "c";
        if (r.json()["messages"].size() == 2)
            return test::tool_reply({{"read-" + host, "read_page", {{"url", "https://" + host + ".example/x"}}}});
        if (host == "c") return test::text_reply({"- Nothing usable."});
        // The tag the page was given, as the helper read it.
        std::string tag;
        const json body = r.json();
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") tag = json::parse(m["content"].get<std::string>())["source"];
        return test::text_reply({"- " + section + " facts [" + tag + "]."});
    });
    const auto got = run.plan(plan_of({"Hives", "Food", "Dance"}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(count_citable_sources(run.session()), 3u);
    std::vector<std::string> listed;
    for (const auto& s : run.session().stream_copy().sources)
        listed.push_back(s.id + (s.year_suffix ? std::string(1, *s.year_suffix) : std::string()));
    // The pages of a and b, by title, with the letters of one author's two works of 2021.
    std::vector<std::string> urls;
    for (const auto& s : run.session().stream_copy().sources) urls.push_back(s.url);
    EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/x", "https://b.example/x"}));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].back(), 'a');
    EXPECT_EQ(listed[1].back(), 'b');
    // The notes came back merged: links to the pages in place of the tags.
    EXPECT_NE(got->content.find("(https://a.example/x)"), std::string::npos) << got->content;
}

void capture(search::ResearchSession& session, const std::string& url, const std::string& author,
             const std::string& title, const std::string& date) {
    const json page = {{"url", url}, {"title", title}, {"authors", {author}}, {"date", date}};
    search::capture_research_source(session.material(), page.dump());
}

TEST(CitedSources, OnlyTheCitedInReferenceOrderWithLetters) {
    search::ResearchSession session(search::CitationStyle::apa, search::ReportLength::standard);
    capture(session, "https://a.example/rain", "Alda Quenby", "Rain on Upland Farms", "2021-03-09");  // S1
    capture(session, "https://b.example/soil", "Bram Tolliver", "Soil and Water Today", "2020");      // S2
    capture(session, "https://en.wikipedia.org/wiki/Rice", "Anyone", "Rice", "2022");                // lead only
    capture(session, "https://a.example/wind", "Alda Quenby", "Another Windy Year", "2021");          // S3
    capture(session, "https://c.example/crops", "Cyra Varrick", "Crops of the Dry Season", "2019");  // S4
    EXPECT_EQ(count_citable_sources(session), 4u);

    record_cited_sources(session, {{"Rain", true, "Rain [S1]. More rain [S1; S3]. A [link](https://x) and [ ] box."},
                                   {"Soil", true, "Soil [S2]."},
                                   {"Lost", false, "[S4]"}});
    std::vector<std::string> order;
    for (const auto& s : session.stream_copy().sources)
        order.push_back(s.id + (s.year_suffix ? std::string(1, *s.year_suffix) : std::string()));
    // Quenby's two works of 2021 by title, then Tolliver; Varrick's notes did not count.
    EXPECT_EQ(order, (std::vector<std::string>{"S3a", "S1b", "S2"}));
    EXPECT_TRUE(session.stream_copy().enabled);

    record_cited_sources(session, {{"Empty", false, ""}});
    EXPECT_TRUE(session.stream_copy().sources.empty());
}

}  // namespace
}  // namespace brind::agent
