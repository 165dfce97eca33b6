#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/skill_services.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "knowledge/skill_tools.hpp"
#include "media/motion_kit.hpp"
#include "platform/digest.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The embedded catalogue with a small kit for motion-video in place of its own files.
struct MotionSkillServicesTest : ::testing::Test {
    brind::testing::TempDir scratch;
    fs::path data = scratch.path() / "data";
    fs::path project = scratch.path() / "project";
    brind::knowledge::Catalogue catalogue = brind::knowledge::builtin_catalogue();
    std::shared_ptr<const brind::knowledge::SkillToolServices> services;

    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(project);
        catalogue.files.push_back({"other-skill", "blocks/INDEX.md", "another skill's index"});
        // This small index stands in for the kit's own.
        std::erase_if(catalogue.files, [](const auto& row) { return row.skill == "motion-video" && row.path == "blocks/INDEX.md"; });
        catalogue.files.push_back({"motion-video", "blocks/INDEX.md", "# Blocks\r\n\r\n## Snow\r\n- `snow` - 6s, 1080x1920. Snow.\r\n"});
        catalogue.blocks.push_back({"motion-video", "blocks/snow.html", "<p>snow</p>"});
        services = brind::app::skill_tool_services(data, catalogue);
    }
    brind::Result<json> use_skill(json args, bool with_project = true) {
        args["name"] = "motion-video";
        return brind::knowledge::run_skill_block_tools("use_skill", args,
                                                       with_project ? std::optional(project) : std::nullopt, *services);
    }
};

TEST_F(MotionSkillServicesTest, TheKitTablesHoldOnlyTheKitsRows) {
    const auto kit = brind::app::kit_tables(catalogue);
    EXPECT_EQ(brind::media::find_motion_video_skill_file(kit, "blocks/INDEX.md").value_or("").substr(0, 8), "# Blocks");
    for (const auto& row : kit.files) EXPECT_EQ(row.skill, "motion-video");
    EXPECT_TRUE(brind::media::find_motion_video_skill_file(kit, "SKILL.md"));
}

TEST_F(MotionSkillServicesTest, FindSaveOpenAndRemoveAUsersBlock) {
    auto listing = use_skill({{"find", ""}});
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ((*listing)["your_blocks"], json::array());
    EXPECT_EQ((*listing)["blocks"], (json{{{"names", "snow"}, {"shelf", "Snow"}}}));

    const std::string page = "<html><script>window.ready = 1; window.seek = () => {};</script></html>";
    const fs::path source = project / "video" / "run-1" / "block-my-title";
    brind::testing::put_file(source / "block.html", page);
    brind::testing::put_file(source / "sheet.png", "sheet");
    brind::testing::put_file(source / "block.json",
                   json{{"name", "my-title"}, {"about", "My title. Splits."}, {"width", 1920}, {"height", 1080},
                        {"duration", 4}, {"sha256", brind::digest::sha256_hex(page)}, {"gate", "passed"}}
                       .dump());
    EXPECT_EQ(use_skill({{"save_block", "video/run-1/block-my-title"}}, false).error().message(),
              "save_block needs an open project");
    auto saved = use_skill({{"save_block", "video/run-1/block-my-title"}});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ((*saved)["replaced"], false);

    EXPECT_EQ((*use_skill({{"find", ""}}))["your_blocks"], (json{"my-title - My title."}));
    auto index = use_skill({{"file", "blocks/INDEX.md"}});
    ASSERT_TRUE(index);
    EXPECT_TRUE((*index)["text"].get<std::string>().ends_with("\n\n## Your own blocks\n\nBlocks the user kept from earlier "
                                                              "films (save-block.mjs). Open one the same way, file: "
                                                              "`blocks/<name>.html`.\n\n- `my-title` - 4s, 1920x1080. My "
                                                              "title. Splits.\n"));
    auto opened = use_skill({{"file", "blocks/my-title.html"}});
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["text"], page);

    auto removed = use_skill({{"remove_block", "my-title"}});
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, (json{{"removed", "my-title"}}));
    for (const char* file : {"my-title.html", "my-title.json", "my-title.png"})
        EXPECT_FALSE(fs::exists(data / "motion-blocks" / file)) << file;
    EXPECT_EQ((*use_skill({{"find", ""}}))["your_blocks"], json::array());
}

}  // namespace
