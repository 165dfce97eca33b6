// Agent events through the emitter and the real shell into the real page: joined chunks,
// emit order, the sender thread's own deliveries, and no event for any other window.
#include "agent/events/event_emitter.hpp"
#include "agent/page_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brind::agent {
using E = AgentEvent;
using nlohmann::json;

namespace {

// Every agent-event payload a page hears, in arrival order.
constexpr const char* k_listen = R"(
    window.__agent = [];
    window.__brind.listen('agent-event', (e) => window.__agent.push(e.payload));
    return null;)";

json page_events(brind::testing::PageHarness& h, const std::string& label) {
    auto r = h.js(label, "return window.__agent;");
    return r ? *r : json("page error: " + r.error().message());
}

json as_value(const AgentEvent& e) { return json::parse(to_json_text(e)); }

}  // namespace

TEST(AgentEventsPage, EventsReachOnlyTheMainPageInEmitOrder) {
    if (!brind::testing::PageHarness::have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
    // A second window with our own page stands for the browser pane: it must hear nothing.
    brind::testing::PageHarness h({"main", "pane"});
    std::string why;
    const bool ran = h.run([&] {
        ASSERT_TRUE(h.page_ready("main"));
        ASSERT_TRUE(h.page_ready("pane"));
        ASSERT_TRUE(h.js("main", k_listen));
        ASSERT_TRUE(h.js("pane", k_listen));

        const AgentEvent call{.session_id = "s1",
                              .body = E::ToolCall{"c1", "write_file", json{{"path", "a.txt"}, {"content", "é\n"}}, 0,
                                                  std::nullopt}};
        std::vector<json> expected;
        {
            // Held chunks: only the tool call pushes them out, so the joins are certain.
            EventEmitter held(main_window_sink(*h.app), std::chrono::hours(1));
            held.emit({.session_id = "s1", .body = E::AssistantChunk{"Hel", std::nullopt}});
            held.emit({.session_id = "s1", .body = E::AssistantChunk{"lo \xF0\x9F\x98\x80", std::nullopt}});
            held.emit({.session_id = "s2", .body = E::ReasoningChunk{"other chat", "sub-1"}});
            held.emit(call);
            expected = {as_value({.session_id = "s1", .body = E::AssistantChunk{"Hello \xF0\x9F\x98\x80", std::nullopt}}),
                        as_value({.session_id = "s2", .body = E::ReasoningChunk{"other chat", "sub-1"}}), as_value(call)};
        }
        {
            // The sender thread on its own 50 ms beat: nothing else follows this chunk.
            EventEmitter live(main_window_sink(*h.app));
            live.emit({.session_id = "s1", .body = E::AssistantChunk{"tail", std::nullopt}});
            expected.push_back(as_value({.session_id = "s1", .body = E::AssistantChunk{"tail", std::nullopt}}));
            ASSERT_TRUE(brind::testing::PageHarness::wait_until([&] { return page_events(h, "main").size() == 4; }))
                << page_events(h, "main").dump();
        }
        EXPECT_EQ(page_events(h, "main"), json(expected));
        EXPECT_EQ(page_events(h, "pane"), json::array());
    }, &why);
    ASSERT_TRUE(ran) << why;
}

}  // namespace brind::agent
