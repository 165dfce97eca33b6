#include <gtest/gtest.h>

#include <filesystem>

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
        catalogue.media.push_back({"motion-video", k_track, digest});
        services = {.data = dirs.data, .catalogue = &catalogue, .kit_endpoint = server.url("/kit/"),
                    .home = dirs.root.path() / "home"};
    }
    Result<json> fetch(bool with_project = true) {
        return run_skill_block_tools("use_skill", {{"name", "motion-video"}, {"file", std::string(k_track)}},
                                     with_project ? dirs.project_folder() : std::nullopt, services);
    }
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

}  // namespace
}  // namespace brind::knowledge
