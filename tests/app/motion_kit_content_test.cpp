// The built-in motion kit as a run meets it through use_skill: find over its real files, a
// block made by the kit's own save-block.mjs and kept by save_block, and a kit media file
// served from the committed kit-media/ folder by a loopback server standing in for the endpoint,
// or, with no endpoint, from the copies that come with the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/skill_services.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/files.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "knowledge/motion_kit_project.hpp"
#include "knowledge/skill_tools.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct BuiltInKitTest : ::testing::Test {
    brind::testing::TempDir scratch;
    fs::path data = scratch.path() / "data";
    std::shared_ptr<const brind::knowledge::SkillToolServices> services =
        (fs::create_directories(data), brind::app::skill_tool_services(data));

    json use_skill(json args, const std::optional<fs::path>& project = std::nullopt,
                   const brind::knowledge::SkillToolServices* with = nullptr) {
        args["name"] = "motion-video";
        auto r = brind::knowledge::run_skill_block_tools("use_skill", args, project, with ? *with : *services);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : json();
    }
};

struct Shown {
    std::string name, kind, in;
    bool whole;
};

std::vector<Shown> shown(const json& answer) {
    std::vector<Shown> out;
    for (const auto& f : answer.at("found"))
        out.push_back({f.at("name"), f.at("kind"), f.value("in", ""), f.contains("text")});
    return out;
}

TEST_F(BuiltInKitTest, FindAnswersThePiecesByName) {
    struct Case {
        const char* query;
        std::vector<Shown> first;  // the leading found objects, in order
    };
    const Case cases[] = {
        {"M.backdrops", {{"M.backdrops", "function", "", true}}},
        {"backdrops", {{"M.backdrops", "function", "", true}}},
        // The section's key is the part before " - "; the kit file only contains the word.
        {"Music", {{"Music - a built-in track by default", "section", "", true}, {"music/*.mp3", "kit file", "", false}}},
        {"fan", {{"fan", "layout", "kinetic-promo", true}, {"fan", "layout", "kinetic-promo-v2", true}}},
        {"check-scene.mjs", {{"assets/check-scene.mjs", "kit file", "", true}}},
        // Both words only in the section's body, next to each other: 10, so no text is shown.
        {"CSS transitions", {{"The scene contract", "section", "", false}}},
    };
    for (const auto& c : cases) {
        const json answer = use_skill({{"find", c.query}});
        const auto got = shown(answer);
        ASSERT_GE(got.size(), c.first.size()) << c.query << ": " << answer.dump();
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(got[i].name, c.first[i].name) << c.query << " #" << i;
            EXPECT_EQ(got[i].kind, c.first[i].kind) << c.query << " #" << i;
            EXPECT_EQ(got[i].in, c.first[i].in) << c.query << " #" << i;
            EXPECT_EQ(got[i].whole, c.first[i].whole) << c.query << " #" << i;
        }
        EXPECT_EQ(answer["find"], c.query);
    }
    // Only the section is whole when it scores 100.
    const json music = use_skill({{"find", "Music"}});
    for (std::size_t i = 1; i < music["found"].size(); ++i) EXPECT_FALSE(music["found"][i].contains("text")) << i;
    const std::string clamp = use_skill({{"find", "M.clamp"}})["found"][0]["text"];
    EXPECT_TRUE(clamp.starts_with("M.clamp(v, a = 0, b = 1)\n")) << clamp;
}

TEST_F(BuiltInKitTest, TheListingShowsTheTemplatesAndTheBlocksOnTheirShelves) {
    const json listing = use_skill({{"find", ""}});
    std::vector<std::string> templates;
    for (const auto& t : listing["templates"]) templates.push_back(t.get<std::string>().substr(0, t.get<std::string>().find(" - ")));
    EXPECT_EQ(templates, (std::vector<std::string>{"kinetic-promo.html", "story-promo.html", "site-promo.html",
                                                   "library-film.html", "darklight-promo.html", "kinetic-promo-v2.html",
                                                   "story-promo-v2.html", "site-promo-v2.html", "library-film-v2.html",
                                                   "darklight-promo-v2.html"}));
    ASSERT_FALSE(listing["layouts"].empty());
    EXPECT_EQ(listing["layouts"][0]["template"], "kinetic-promo");
    EXPECT_NE(listing["layouts"][0]["names"].get<std::string>().find("fan"), std::string::npos);
    // Every block page of the catalogue stands on a shelf of the listing.
    std::string shelved;
    for (const auto& shelf : listing["blocks"]) {
        EXPECT_FALSE(shelf["shelf"].get<std::string>().empty());
        shelved += ", " + shelf["names"].get<std::string>() + ",";
    }
    for (const auto& block : brind::knowledge::builtin_catalogue().blocks) {
        if (block.skill != "motion-video") continue;
        std::string name(block.path.substr(7));
        name = name.substr(0, name.size() - 5);
        EXPECT_NE(shelved.find(" " + name + ","), std::string::npos) << name;
    }
    EXPECT_EQ(listing["your_blocks"], json::array());
}

TEST_F(BuiltInKitTest, ABlockSavedBySaveBlockIsKeptAndListed) {
    if (auto why = brind::testing::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
    brind::testing::MotionKitProject project;
    // The starter at a small size (its FILM block sets it), so the gate stays quick.
    std::string page = brind::testing::file_text(project.video() / "scene-starter.html");
    const std::string full = "\"size\": \"1920x1080\"";
    ASSERT_NE(page.find(full), std::string::npos);
    page.replace(page.find(full), full.size(), "\"size\": \"640x360\"");
    project.write("video/run-1/scene.html", page);
    const auto saved = project.node("save-block.mjs", {"video/run-1/scene.html", "--name", "starter-title", "--about",
                                                       "A title that rises word by word. Over an aurora."});
    ASSERT_EQ(saved.code, 0) << saved.out;
    const fs::path folder = project.root() / "video/run-1/block-starter-title";
    for (const char* file : {"block.html", "block.json", "sheet.png"}) EXPECT_TRUE(fs::exists(folder / file)) << file;
    const json meta = json::parse(brind::testing::file_text(folder / "block.json"));
    EXPECT_EQ(meta["width"], 640);
    EXPECT_EQ(meta["duration"], 4);
    EXPECT_EQ(meta["made"].get<std::string>().size(), 10u);

    const json kept = use_skill({{"save_block", "video/run-1/block-starter-title"}}, project.root());
    EXPECT_EQ(kept["replaced"], false) << kept.dump();
    EXPECT_EQ(use_skill({{"find", ""}})["your_blocks"], (json{"starter-title - A title that rises word by word."}));
}

TEST_F(BuiltInKitTest, KitMediaFromTheEndpointMatchTheirDigests) {
    brind::testing::LocalHttpServer server;
    ASSERT_TRUE(server.server.set_mount_point("/kit/motion-video", BRIND_SOURCE_DIR + "/kit-media/motion-video"));
    server.start();
    brind::knowledge::SkillToolServices local = *services;
    local.kit_endpoint = server.url("/kit");
    const fs::path project = scratch.path() / "project";
    fs::create_directories(project);
    const json got = use_skill({{"file", "music/funk-parade.mp3"}}, project, &local);
    const std::string bytes = brind::testing::file_text(project / "video/music/funk-parade.mp3");
    std::string expected;
    for (const auto& row : brind::knowledge::builtin_catalogue().media)
        if (row.path == "music/funk-parade.mp3") expected = row.sha256;
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(brind::knowledge::sha256_hex(bytes), expected) << got.dump();
    EXPECT_EQ(server.requests.load(), 1);
}

// A film made the documented way, with the brief's default track, in a build that names no
// kit-media server: use_skill saves the track from the copy that came with the program, and
// finish-film mixes it in and finishes.
TEST_F(BuiltInKitTest, TheDefaultTrackComesWithTheProgramAndTheFilmFinishes) {
    if (auto why = brind::testing::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(services->kit_endpoint.empty()) << "this case is about a build without a kit-media server";
    brind::testing::MotionKitProject project;
    auto brief = project.node("make-brief.mjs", {"--run", "video/run-1", "--title", "Tidy Notes", "--about", "a notes app",
                                                 "--lines", "Notes that sort themselves|Find anything", "--size", "640x360",
                                                 "--seconds", "3"},
                              false);
    ASSERT_EQ(brief.code, 0) << brief.out;
    const json made = json::parse(brind::testing::file_text(project.root() / "video/run-1/brief.json"));
    ASSERT_EQ(made.value("music", ""), "funk-parade") << made.dump();
    const json got = use_skill({{"file", "music/funk-parade.mp3"}}, project.root());
    EXPECT_EQ(got.value("saved", ""), (project.root() / "video/music/funk-parade.mp3").string()) << got.dump();
    auto render = project.node("render-video.mjs", {"video/run-1/scene.html", "video/run-1/film.mp4", "--fps", "24"});
    ASSERT_EQ(render.code, 0) << render.out;
    auto finish = project.node("finish-film.mjs", {"--run", "video/run-1"});
    ASSERT_EQ(finish.code, 0) << finish.out;
    EXPECT_NE(finish.out.find("Finished: video/run-1/final.mp4"), std::string::npos) << finish.out;
}

}  // namespace
