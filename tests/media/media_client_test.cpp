#include "media/media_client.hpp"
#include "media/studio_catalogue.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "media/media_stand_in.hpp"

namespace brind::media {
namespace {

using nlohmann::json;
using testing::MediaStandIn;

// Every test leaves the process-wide catalogue empty and no refresh thread behind.
class MediaClient : public ::testing::Test {
protected:
    MediaClient() { reset_media_state_for_tests(); }
    ~MediaClient() override {
        EXPECT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
        reset_media_state_for_tests();
    }
    Result<json> call(const json& body, const MediaService& service) {
        runtime::CancelFlag stop;
        return call_media_function(service, body, std::chrono::seconds(20), stop);
    }
    MediaStandIn stand_in;
};

TEST_F(MediaClient, RequestsCarryTheKeyAndRepliesFollowTheStatusRule) {
    stand_in.answer("ok", {{"url", "https://x/y"}});
    stand_in.answer_in_turn("created", {{201, json::object()}});
    stand_in.answer_in_turn("refused", {{500, {{"message", "your plan has no credits left"}}}});
    stand_in.answer_in_turn("numbered", {{500, {{"message", 7}}}});
    stand_in.on("not_json", [](const json&, httplib::Response& res) { res.set_content("<html>busy</html>", "text/html"); });
    struct Case {
        const char* action;
        std::optional<json> value;
        const char* error;
    };
    const Case cases[] = {
        {"ok", json{{"url", "https://x/y"}}, ""},
        {"created", std::nullopt, "the generation failed"},
        {"refused", std::nullopt, "your plan has no credits left"},
        {"numbered", std::nullopt, "the generation failed"},
        {"not_json", json(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto r = call({{"action", c.action}, {"prompt", "p"}}, stand_in.service());
        if (c.value) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    const auto sent = stand_in.requests("ok");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authorization, "Bearer acct-key");
    EXPECT_EQ(sent[0].content_type, "application/json");
    EXPECT_EQ(sent[0].body, (json{{"action", "ok"}, {"prompt", "p"}}));
}

TEST_F(MediaClient, NothingIsSentWithoutAKeyOrWithARaisedStop) {
    stand_in.answer("ok", json::object());
    MediaService signed_out = stand_in.service();
    signed_out.keys = std::make_shared<llm::RuntimeKeys>();
    auto r = call({{"action", "ok"}}, signed_out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign in to generate images and videos");

    runtime::CancelFlag stop;
    stop.raise();
    MediaFailure why{};
    auto stopped = call_media_function(stand_in.service(), {{"action", "ok"}}, std::chrono::seconds(5), stop, &why);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
    EXPECT_EQ(why, MediaFailure::stopped);
    EXPECT_TRUE(stand_in.log().empty());
}

// A reply whose body breaks off is no finished reply, not a success with nothing in it.
TEST_F(MediaClient, AReplyCutOffMidwayIsAFailure) {
    stand_in.on("cut", [](const json&, httplib::Response& res) {
        res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("{\"url\":\"ht", 10);
            return false;
        });
    });
    MediaFailure why{};
    runtime::CancelFlag stop;
    auto r = call_media_function(stand_in.service(), {{"action", "cut"}}, std::chrono::seconds(20), stop, &why);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "");
    EXPECT_EQ(why, MediaFailure::transport);
}

TEST_F(MediaClient, DownloadsTakeOnlyHttpsLinksOnEveryHop) {
    stand_in.serve_file("pic.png", "PNGBYTES");
    stand_in.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:1/files/pic.png", 302);
    });
    stand_in.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(stand_in.link("pic.png"), 302);
    });
    struct Case {
        std::string link;
        std::optional<std::string> bytes;
        std::string error;
    };
    const std::string host = stand_in.base();
    const std::vector<Case> cases = {
        {"", std::nullopt, "the result had no usable link"},
        {"https:/", std::nullopt, "the result had no usable link"},
        {"http://127.0.0.1/files/pic.png", std::nullopt, "the result had no usable link"},
        {"HTTPS://127.0.0.1/files/pic.png", std::nullopt, "the result had no usable link"},
        {host + "/to-http", std::nullopt, "the result had no usable link"},
        {host + "/to-https", "PNGBYTES", ""},
        {stand_in.link("pic.png"), "PNGBYTES", ""},
        {stand_in.link("missing.png"), std::nullopt, "the result could not be fetched: HTTP status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        runtime::CancelFlag stop;
        auto r = download_media_result(stand_in.service(), c.link, stop);
        if (c.bytes) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST_F(MediaClient, ADownloadOverTheCapIsRefusedWhileReading) {
    stand_in.serve_file("big.bin", std::string(5000, 'x'));
    MediaService capped = stand_in.service();
    capped.max_download_bytes = 4096;
    runtime::CancelFlag stop;
    auto r = download_media_result(capped, stand_in.link("big.bin"), stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the result is too big to fetch");
    capped.max_download_bytes = 5000;
    EXPECT_TRUE(download_media_result(capped, stand_in.link("big.bin"), stop));
}

TEST_F(MediaClient, AStopRaisedMidDownloadEndsIt) {
    auto first_bytes_sent = std::make_shared<testing::Gate>();
    stand_in.server().Get("/slow", [this, first_bytes_sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this, first_bytes_sent](size_t, httplib::DataSink& sink) {
            sink.write("abc", 3);
            first_bytes_sent->open();
            stand_in.release.wait();
            return false;
        });
    });
    runtime::CancelFlag stop;
    auto download = std::async(std::launch::async, [&] { return download_media_result(stand_in.service(), stand_in.base() + "/slow", stop); });
    ASSERT_TRUE(first_bytes_sent->wait());
    stop.raise();
    ASSERT_EQ(download.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = download.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped");
}

TEST_F(MediaClient, RefreshesRunOneAtATimeAndKeepTheLastGoodCatalogue) {
    auto answer = std::make_shared<testing::Gate>();  // shared: the handler may outlive the test's body
    const json servers = json::array({{{"label", "Studio A"}, {"makes", {"image"}}, {"models", json::array()}}});
    auto replies = std::make_shared<std::vector<json>>(std::vector<json>{{{"servers", servers}}, {{"servers", "nope"}}});
    auto served = std::make_shared<std::atomic<int>>(0);
    stand_in.on("studio_tools", [answer, replies, served](const json&, httplib::Response& res) {
        answer->wait();
        const int i = std::min<int>(served->fetch_add(1), 1);
        res.set_content((*replies)[i].dump(), "application/json");
    });
    const MediaService service = stand_in.service();
    refresh_media_catalogue(service);
    refresh_media_catalogue(service);  // dropped: one is running
    answer->open();
    ASSERT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
    EXPECT_EQ(stand_in.requests("studio_tools").size(), 1u);
    EXPECT_EQ(stand_in.requests("studio_tools")[0].body, (json{{"action", "studio_tools"}}));
    EXPECT_EQ(cached_studio_catalogue(service), servers);

    // A later refresh is another request; its reply without a servers array changes nothing.
    refresh_media_catalogue(service);
    ASSERT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
    EXPECT_EQ(stand_in.requests("studio_tools").size(), 2u);
    EXPECT_EQ(cached_studio_catalogue(service), servers);

    // Signed out, a refresh empties the catalogue and asks nothing.
    MediaService signed_out = service;
    signed_out.keys = std::make_shared<llm::RuntimeKeys>();
    refresh_media_catalogue(signed_out);
    EXPECT_FALSE(catalogue_refresh_running());
    EXPECT_EQ(cached_studio_catalogue(signed_out), json::array());
    EXPECT_EQ(stand_in.requests("studio_tools").size(), 2u);
}

TEST_F(MediaClient, ACopySixtySecondsOldIsCurrentAndOneSecondMoreIsRefreshed) {
    testing::ScopedManualClock clock;
    stand_in.answer("studio_tools", {{"servers", json::array({"new"})}});
    const MediaService service = stand_in.service();
    store_catalogue_for_tests(json::array({"old"}), clock.mono());
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(cached_studio_catalogue(service), json::array({"old"}));
    EXPECT_FALSE(catalogue_refresh_running());
    EXPECT_TRUE(stand_in.requests("studio_tools").empty());

    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(cached_studio_catalogue(service), json::array({"old"}));  // handed out once more
    ASSERT_TRUE(brind::testing::eventually([] { return !catalogue_refresh_running(); }));
    EXPECT_EQ(stand_in.requests("studio_tools").size(), 1u);
    EXPECT_EQ(cached_studio_catalogue(service), json::array({"new"}));
}

TEST_F(MediaClient, AnEmptyCatalogueStartsARefreshAndOffersNoServer) {
    auto answer = std::make_shared<testing::Gate>();
    stand_in.on("studio_tools", [answer](const json&, httplib::Response& res) {
        answer->wait();
        res.set_content(R"({"servers":[]})", "application/json");
    });
    const MediaService service = stand_in.service();
    EXPECT_EQ(cached_studio_catalogue(service), json::array());
    EXPECT_TRUE(catalogue_refresh_running());
    EXPECT_FALSE(studio_server_for_kind(service, "image"));
    EXPECT_FALSE(studio_server_for_kind(service, "video"));
    answer->open();
}

}  // namespace
}  // namespace brind::media
