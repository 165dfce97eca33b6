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

// Without an endpoint the copies installed with the program answer, through the same digest
// check; the endpoint, when set, still wins.
TEST_F(KitMediaTest, WithoutAnEndpointTheInstalledCopyAnswers) {
    const fs::path shipped = dirs.root.path() / "share" / "kit-media";
    KnowledgeFolders::write(shipped / "motion-video" / std::string(k_track), body);
    services.shipped_media = {dirs.root.path() / "nowhere", shipped};
    services.kit_endpoint.clear();
    auto got = fetch();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(KnowledgeFolders::read(dirs.project / "video" / std::string(k_track)), body);
    EXPECT_EQ(server.requests.load(), 0);

    // Another file under the track's name is not the kit's, and the text does not blame the network.
    fs::remove_all(dirs.project / "video");
    KnowledgeFolders::write(shipped / "motion-video" / std::string(k_track), "not the track");
    auto wrong = fetch();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "music/boom-bap-90s.mp3 is not among the kit's media files installed with the program, and this build "
              "names no server to fetch it from; make the brief with --music none, or pick another file");
    expect_nothing_written();

    // A set endpoint is asked even with a good installed copy.
    KnowledgeFolders::write(shipped / "motion-video" / std::string(k_track), body);
    services.kit_endpoint = server.url("/kit");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(server.requests.load(), 1);
}

// A project folder that links elsewhere never has a kit file read or written through the link.
TEST_F(KitMediaTest, LinksInTheProjectAreNotFollowed) {
    const fs::path outside = dirs.root.path() / "outside";
    fs::create_directories(outside / "music");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"video links outside", [&] { fs::create_directory_symlink("../outside", dirs.project / "video"); }},
        {"video/music links outside",
         [&] {
             fs::create_directories(dirs.project / "video");
             fs::create_directory_symlink("../../outside/music", dirs.project / "video" / "music");
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dirs.project / "video");
        fs::remove_all(dirs.data / "kit-media");
        c.arrange();
        auto r = fetch();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find("is a link or not a folder"), std::string::npos) << c.name << ": " << r.error().message();
        EXPECT_TRUE(fs::is_empty(outside / "music")) << c.name;
        // Not even the kit's own bytes already outside count as the project's copy.
        KnowledgeFolders::write(outside / "music" / "boom-bap-90s.mp3", body);
        EXPECT_FALSE(fetch()) << c.name;
        fs::remove(outside / "music" / "boom-bap-90s.mp3");
    }

    // A link in place of the file itself is replaced, not written through.
    fs::remove_all(dirs.project / "video");
    fs::create_directories(dirs.project / "video" / "music");
    KnowledgeFolders::write(outside / "music" / "boom-bap-90s.mp3", "the user's own file");
    fs::create_symlink(outside / "music" / "boom-bap-90s.mp3", dirs.project / "video" / std::string(k_track));
    auto replaced = fetch();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(fs::is_symlink(dirs.project / "video" / std::string(k_track)));
    EXPECT_EQ(KnowledgeFolders::read(dirs.project / "video" / std::string(k_track)), body);
    EXPECT_EQ(KnowledgeFolders::read(outside / "music" / "boom-bap-90s.mp3"), "the user's own file");
}

}  // namespace
}  // namespace brind::knowledge
