#include <gtest/gtest.h>

#include <filesystem>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "fixtures/local_http_server.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_tools.hpp"

namespace brind::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::KnowledgeFolders;

constexpr std::string_view k_track = "music/boom-bap-90s.mp3";

struct KitMediaTest : ::testing::Test {
    KnowledgeFolders dirs;
    testing::LocalHttpServer server;
    std::string body = std::string("ID3\x03\x00 fake track \xFF\xFE", 20);
    Catalogue catalogue = builtin_catalogue();
    std::string digest = sha256_hex(body);
    SkillToolServices services;

    void SetUp() override {
        server.server.Get("/kit/motion-video/music/boom-bap-90s.mp3", [this](const httplib::Request& req, httplib::Response& res) {
            EXPECT_EQ(req.get_header_value("User-Agent"), "BRINDLEMARSH");
            res.set_content(body, "audio/mpeg");
        });
        server.start();
        // The track's row expects this test's bytes, in place of the kit's own.
        std::erase_if(catalogue.media, [](const auto& row) { return row.path == k_track; });
        catalogue.media.push_back({"motion-video", k_track, digest});
        services = {.data = dirs.data, .catalogue = &catalogue, .kit_endpoint = server.url("/kit/"),
                    .home = dirs.root.path() / "home"};
    }
    Result<json> fetch(bool with_project = true, std::string_view file = k_track,
                       const runtime::CancelToken& stop = nullptr) {
        return run_skill_block_tools("use_skill", {{"name", "motion-video"}, {"file", std::string(file)}},
                                     with_project ? dirs.project_folder() : std::nullopt, services, stop);
    }
    // A kit file whose row expects exactly the bytes the server sends for it.
    void serve(std::string_view file, std::function<void(httplib::Response&)> answer, const std::string& expected) {
        kept_paths.emplace_back(file);
        kept_digests.push_back(sha256_hex(expected));
        catalogue.media.push_back({"motion-video", kept_paths.back(), kept_digests.back()});
        server.server.Get("/kit/motion-video/" + std::string(file),
                          [answer](const httplib::Request&, httplib::Response& res) { answer(res); });
    }
    void expect_nothing_written() {
        EXPECT_FALSE(fs::exists(dirs.project / "video"));
        EXPECT_FALSE(fs::exists(dirs.data / "kit-media"));
    }
    std::deque<std::string> kept_paths, kept_digests;
};

TEST_F(KitMediaTest, DownloadsOnceThenServesFromTheCopyOrTheCache) {
    auto first = fetch();
    ASSERT_TRUE(first) << first.error().message();
    const fs::path copy = dirs.project / "video" / std::string(k_track);
    EXPECT_EQ((*first)["saved"], files::path_text(copy));
    EXPECT_EQ((*first)["file"], k_track);
    EXPECT_EQ(KnowledgeFolders::read(copy), body);
    EXPECT_EQ(KnowledgeFolders::read(dirs.data / "kit-media" / "motion-video" / std::string(k_track)), body);
    ASSERT_TRUE(fetch());
    fs::remove(copy);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(KnowledgeFolders::read(copy), body);
    EXPECT_EQ(server.requests.load(), 1);
    // Without a project the copy lands in the home folder.
    auto home = fetch(false);
    ASSERT_TRUE(home);
    EXPECT_EQ(KnowledgeFolders::read(dirs.root.path() / "home" / "brindlemarsh-video" / std::string(k_track)), body);
}

TEST_F(KitMediaTest, AWrongDigestWritesNothing) {
    const std::string wrong(64, '0');
    catalogue.media.back().sha256 = wrong;
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the downloaded music/boom-bap-90s.mp3 is not the kit's file (its hash differs), so it was not saved");
    EXPECT_FALSE(fs::exists(dirs.project / "video"));
    EXPECT_FALSE(fs::exists(dirs.data / "kit-media"));
    services.kit_endpoint = "http://127.0.0.1:1/kit";
    EXPECT_EQ(fetch().error().message(), "could not download music/boom-bap-90s.mp3 - check the internet connection");
}

TEST_F(KitMediaTest, ErrorStatusesAreFailuresEvenWhenTheBodyMatches) {
    // The error page is what the row expects, so only the status can refuse it.
    const std::string error_page = "<h1>gone</h1>";
    for (int status : {404, 503}) {
        const std::string file = "looks/status-" + std::to_string(status) + ".jpg";
        serve(file, [status, error_page](httplib::Response& res) {
            res.status = status;
            res.set_content(error_page, "text/html");
        }, error_page);
        auto r = fetch(true, file);
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.error().message(), "could not download " + file + " - check the internet connection");
    }
    expect_nothing_written();
}

TEST_F(KitMediaTest, ABodyPastTheCapAStallAndAStopEndTheDownload) {
    const std::string big(4096, 'x');
    services.download_limits.cap = 1000;
    serve("looks/big.jpg", [big](httplib::Response& res) { res.set_content(big, "image/jpeg"); }, big);
    EXPECT_EQ(fetch(true, "looks/big.jpg").error().message(),
              "could not download looks/big.jpg - check the internet connection");
    services.download_limits.cap = k_kit_file_cap;
    // A server that never answers: held until the test's server goes.
    serve("looks/stall.jpg", [this](httplib::Response& res) {
        server.release.wait();
        res.set_content("late", "image/jpeg");
    }, "late");
    services.download_limits.total = std::chrono::milliseconds(300);
    EXPECT_EQ(fetch(true, "looks/stall.jpg").error().message(),
              "could not download looks/stall.jpg - check the internet connection");
    // The stop is raised once the server holds the request.
    services.download_limits.total = std::chrono::hours(1);
    std::atomic<bool> held{false};
    serve("looks/stop.jpg", [this, &held](httplib::Response& res) {
        held = true;
        server.release.wait();
        res.set_content("late", "image/jpeg");
    }, "late");
    auto stop = runtime::make_cancel_token();
    std::thread stopper([&] {
        testing::eventually([&] { return held.load(); }, std::chrono::seconds(20));
        stop->raise();
    });
    auto stopped = fetch(true, "looks/stop.jpg", stop);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "could not download looks/stop.jpg - check the internet connection");
    expect_nothing_written();
}

}  // namespace
}  // namespace brind::knowledge
