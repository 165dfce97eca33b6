// A research report in the real page: the citation text the filter makes, streamed as a
// model reply, renders as Markdown built from DOM nodes, so a page title full of markup stays
// text, and the stored reply is the text that was streamed.
#include "app/page_end_to_end.hpp"
#include "app/page_session.hpp"
#include "platform/json.hpp"
#include "search/research_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brind::page_testing;

namespace {

// The filtered pieces of a report that cites a hostile page title.
std::vector<std::string> filtered_report() {
    brind::search::ResearchSession session(brind::search::CitationStyle::apa, brind::search::ReportLength::short_);
    const auto capture = [&](json page) {
        brind::search::capture_research_source(session.material(), brind::json::to_compact(page));
    };
    capture({{"url", "https://a.example/rain"}, {"title", "Rain on Upland Farms"}, {"authors", {"Alda Quenby"}},
             {"date", "2021-03-09"}});
    capture({{"url", "https://b.example/x"}, {"title", "<img src=x onerror=\"window.__pwned=1\">"},
             {"authors", {"Bram Tolliver"}}, {"date", "2020"}});
    brind::search::begin_research_report(session, {{"Rain", true, "Rain [S1]. Soil [S2]."}});
    std::vector<std::string> pieces;
    for (const std::string raw : {"# Rain\n\nRain falls [S", "1][S2] on farms", " [S2].\n\n## Refer", "ences\n- mine"}) {
        std::string shown = brind::search::rewrite_research_stream(session, raw);
        if (!shown.empty()) pieces.push_back(std::move(shown));
    }
    pieces.push_back(brind::search::finish_research_stream(session));
    return pieces;
}

}  // namespace

TEST_F(PageEndToEnd, ResearchCitationsShowOnceAndTitlesStayText) {
    const std::vector<std::string> pieces = filtered_report();
    std::string report;
    for (const std::string& p : pieces) report += p;
    ASSERT_EQ(report.find("## References"), report.rfind("## References"));

    WireServer model;
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (last_user_text(req) == "Thanks") return streamed({"You are welcome."});
        return streamed(pieces);
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "research"};

    type_and_send(wd, "Write about rain");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .turn-state.done')"));
    const std::string reply = "document.querySelector('#view-chat .msg.assistant .reply-text')";
    EXPECT_EQ(js(wd, "return " + reply + ".querySelectorAll('h2').length;"), 1);
    EXPECT_EQ(js(wd, "return " + reply + ".querySelector('h2').textContent;"), "References");
    const json text = js(wd, "return " + reply + ".textContent;");
    ASSERT_TRUE(text.is_string());
    const std::string shown = text.get<std::string>();
    EXPECT_NE(shown.find("Rain falls (Quenby, 2021; Tolliver, 2020) on farms (Tolliver, 2020)."), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("mine"), std::string::npos);
    EXPECT_EQ(js(wd, "return [..." + reply + ".querySelectorAll('em')].map((e) => e.textContent);"),
              json({"Rain on Upland Farms", "<img src=x onerror=\"window.__pwned=1\">"}));
    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat img').length;"), 0);

    // The next turn carries the reply as it was streamed.
    type_and_send(wd, "Thanks");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .msg.assistant .turn-state.done').length === 2"));
    bool carried = false;
    for (const auto& req : model.requests()) {
        if (!is_chat_call(req) || last_user_text(req) != "Thanks") continue;
        const json body = req.json();
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "assistant" && m.value("content", "") == report) carried = true;
    }
    EXPECT_TRUE(carried) << "the stored reply is not the streamed text";
    EXPECT_EQ(js(wd, "return window.__pwned === undefined;"), true);
}
