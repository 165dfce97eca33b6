// The preview tools in the real browser pane under Xvfb, with pages from loopback servers. A
// stand-in for the page hears "bridge-open-preview" and opens the pane the way the page does
// (its own handling is the page suite's); the tools then only watch the pane.
#include "pane/pane_fixture.hpp"

#include <gtest/gtest.h>

#include "bridge/session/live_sessions.hpp"
#include "bridge/session/preview_tools.hpp"
#include "bridge/session/session_records.hpp"

namespace brind::testing {
namespace {

namespace pv = brind::bridge;

const std::string k_pv_page = R"HTML(<!doctype html><title>preview</title>
<body style="margin:0"><button id=go style="position:absolute;left:10px;top:10px;width:120px;height:40px"
onclick="window.clicked=(window.clicked||0)+1">Go</button><p>Preview page</p></body>)HTML";

struct PvPages {
    LocalHttpServer server;
    PvPages() {
        serve_page(server, "/app", k_pv_page);
        serve_page(server, "/other", k_pv_page);
        server.start();
    }
};

// The live chats the tools look up, the services they reach the pane through, and what the
// stand-in for the page saw.
class PvRig {
public:
    explicit PvRig(PaneFixture& f) : f_(f) {
        pv::reset_live_bridge_sessions_for_tests();
        for (const char* chat : {"chat-a", "chat-b"}) {
            auto& table = pv::live_bridge_sessions();
            std::lock_guard lock(table.mutex);
            table.sessions.insert_or_assign(chat, pv::new_bridge_session(pv::BridgeLaunch{}, nullptr, pv::TurnSettings{},
                                                                         std::nullopt));
        }
        auto services = std::make_shared<pv::BridgeServices>();
        services->pane = std::make_shared<const pane::PaneEnv>(f.env());
        services->bridge_app_handle = [this](const std::string& event, const nlohmann::json& payload) {
            {
                std::lock_guard lock(mutex_);
                heard_.push_back({event, payload});
            }
            if (!answer_ || event != pv::k_open_preview_event) return;
            // The page answers on its own time, off the tool's thread.
            std::thread([this, url = payload["url"].get<std::string>()] {
                if (opened_.exchange(true)) f_.command("pane_browser_navigate", {{"url", url}});
                else f_.open(url, 0, 0, 800, 600);
            }).detach();
        };
        pv::set_preview_services(services);
    }
    ~PvRig() {
        pv::set_preview_services(nullptr);
        pv::reset_live_bridge_sessions_for_tests();
    }

    void ignore_events() { answer_ = false; }
    // The pane opened at `url` by the page itself, before any tool call.
    bool show(const std::string& url) {
        opened_ = true;
        if (f_.open(url, 0, 0, 800, 600) != k_ok) return false;
        return f_.page_says("document.readyState === 'complete' && location.href", url);
    }
    std::vector<std::pair<std::string, nlohmann::json>> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    PaneFixture& f_;
    std::atomic<bool> answer_{true};
    std::atomic<bool> opened_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> heard_;
};

nlohmann::json pv_call(const std::string& tool, const nlohmann::json& args, const std::string& chat) {
    return pv::call_preview_tool(tool, args, chat);
}

nlohmann::json pv_failure(std::string_view text) {
    return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

std::string pv_opened(const std::string& url) { return "Opened " + url + " in the app's side panel."; }

TEST(PreviewTools, OpenActAndLookInTheRealPane) {
    PvPages pages;
    PaneFixture f;
    f.run([&] {
        PvRig rig(f);
        const std::string url = pages.server.url("/app");
        // Unusable addresses never reach the pane.
        const std::vector<nlohmann::json> bad = {
            {{"url", "HTTP://127.0.0.1/"}}, {{"url", "http://"}}, {{"url", "https://"}},
            {{"url", "http://a\tb"}},       {{"url", "http://" + std::string(2042, 'a')}}, {{"url", 5}},
            nlohmann::json(nullptr),        {{"url", "ftp://x"}}, {{"url", "http://a\xc2\x85" "b"}}};
        for (const auto& args : bad)
            EXPECT_EQ(pv_call("open_preview", args, "chat-a"), pv_failure(pv::k_preview_bad_address_text)) << args.dump();
        EXPECT_EQ(pv_call("open_preview", {{"url", url}}, "chat-none"), pv_failure(pv::k_preview_inactive_text));
        EXPECT_TRUE(rig.heard().empty());

        const auto opened = pv_call("open_preview", {{"url", "  " + url + "  "}}, "chat-a");
        EXPECT_EQ(opened, (nlohmann::json{{"content", {{{"type", "text"}, {"text", pv_opened(url)}}}}, {"isError", false}}));
        ASSERT_EQ(rig.heard().size(), 1u);
        EXPECT_EQ(rig.heard()[0].second, (nlohmann::json{{"sessionId", "chat-a"}, {"url", url}}));
        ASSERT_TRUE(f.page_says("document.readyState === 'complete' && !!document.getElementById('go')", true));

        // The page already there: the first pass succeeds, with a trailing "/" or a query.
        rig.ignore_events();
        EXPECT_EQ(pv_call("open_preview", {{"url", url + "/"}}, "chat-a")["isError"], false);

        const auto read = pv_call("preview_read", {{"max", 10}}, "chat-a");
        ASSERT_EQ(read["isError"], false) << read.dump();
        ASSERT_EQ(read["content"].size(), 1u);
        const auto reading = nlohmann::json::parse(read["content"][0]["text"].get<std::string>());
        EXPECT_FALSE(reading.contains("hint"));
        EXPECT_EQ(reading["url"], url);

        const auto click = pv_call("preview_click", {{"selector", "#go"}, {"screenshot", true}}, "chat-a");
        ASSERT_EQ(click["isError"], false) << click.dump();
        ASSERT_EQ(click["content"].size(), 2u);
        EXPECT_EQ(click["content"][0]["type"], "text");
        EXPECT_EQ(click["content"][1]["type"], "image");
        EXPECT_EQ(click["content"][1]["mimeType"], "image/png");
        EXPECT_FALSE(click["content"][1]["data"].get<std::string>().empty());
        EXPECT_TRUE(f.page_says("window.clicked", 1));

        const auto as_text = pv_call("preview_click", {{"selector", "#go"}, {"screenshot", "true"}}, "chat-a");
        EXPECT_EQ(as_text["content"].size(), 1u) << "only the boolean true asks for a picture";

        const auto shot = pv_call("preview_screenshot", nlohmann::json(nullptr), "chat-a");
        ASSERT_EQ(shot["isError"], false) << shot.dump();
        ASSERT_EQ(shot["content"].size(), 2u);
        EXPECT_EQ(shot["content"][0]["text"], "The side panel's page now: " + url);
        EXPECT_EQ(shot["content"][1]["type"], "image");

        // Bad arguments are the action's own failure, never a pane action elsewhere.
        const auto press = pv_call("preview_press", nlohmann::json::object(), "chat-a");
        EXPECT_EQ(press["isError"], true);
        EXPECT_EQ(press["content"].size(), 1u);
        EXPECT_TRUE(f.page_says("window.clicked", 2));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PreviewTools, TwoChatsTakeThePaneInTurn) {
    PvPages pages;
    PaneFixture f;
    f.run([&] {
        PvRig rig(f);
        ASSERT_EQ(pv_call("open_preview", {{"url", pages.server.url("/app")}}, "chat-a")["isError"], false);
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-b"), pv_failure(pv::k_preview_nothing_open_text));
        ASSERT_EQ(pv_call("open_preview", {{"url", pages.server.url("/other")}}, "chat-b")["isError"], false);
        EXPECT_EQ(pv_call("preview_click", {{"selector", "#go"}}, "chat-a"), pv_failure(pv::k_preview_nothing_open_text));
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-b")["isError"], false);
        // Closing chat A leaves B the owner; closing B ends it.
        pv::close_bridge_session("chat-a");
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-b")["isError"], false);
        pv::close_bridge_session("chat-b");
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-b"), pv_failure(pv::k_preview_nothing_open_text));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PreviewTools, APaneThatNeverShowsFailsAtTheDeadline) {
    PaneFixture f;
    f.run([&] {
        PvRig rig(f);
        rig.ignore_events();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(pv_call("open_preview", {{"url", "http://127.0.0.1:9/"}}, "chat-a"), pv_failure(pv::k_preview_not_opened_text));
        EXPECT_GE(std::chrono::steady_clock::now() - started, pv::k_open_preview_deadline);
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-a"), pv_failure(pv::k_preview_nothing_open_text));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PreviewTools, APaneStillOnItsOldPageIsNotOpened) {
    PvPages pages;
    PaneFixture f;
    f.run([&] {
        PvRig rig(f);
        ASSERT_TRUE(rig.show(pages.server.url("/app")));
        rig.ignore_events();
        EXPECT_EQ(pv_call("open_preview", {{"url", pages.server.url("/other")}}, "chat-a"),
                  pv_failure(pv::k_preview_not_opened_text));
        EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-a"), pv_failure(pv::k_preview_nothing_open_text))
            << "the failed open gave the pane back";
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PreviewTools, ToolsAnswerNotReadyWithoutServices) {
    pv::set_preview_services(nullptr);
    EXPECT_EQ(pv_call("open_preview", {{"url", "http://x"}}, "chat-a"), pv_failure(pv::k_preview_not_ready_text));
    EXPECT_EQ(pv_call("open_preview", {{"url", "x"}}, "chat-a"), pv_failure(pv::k_preview_bad_address_text));
    EXPECT_EQ(pv_call("preview_read", nlohmann::json::object(), "chat-a"), pv_failure(pv::k_preview_not_ready_text));
    const std::pair<const char*, const char*> mimes[] = {
        {"data:image/WEBP;base64,AAAA", "image/webp"}, {"data:image/png;base64,AA", "image/png"},
        {"data:image/gif;base64,AA", "image/jpeg"},    {"data:image/jpeg;base64,AA", "image/jpeg"},
        {"data:image/webp", "image/webp"},             {"AAAA,data:image/png", "image/jpeg"}};
    for (const auto& [url, mime] : mimes) EXPECT_EQ(pv::data_url_image_mime(url), mime) << url;
}

}  // namespace
}  // namespace brind::testing
