#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "kit_fixture.hpp"
#include "media/motion_blocks.hpp"
#include "media/motion_kit.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FixtureKit;

// One saved block of the user's in `folder`.
void keep_block(const fs::path& folder, const std::string& name, const std::string& made) {
    fs::create_directories(folder);
    BlockMeta meta{name, "A block of my own. With more.", 1280, 720, 4, std::string(64, 'a'), made};
    testing::put_file(block_file_path(folder, name, "html"), "<html>window.ready window.seek</html>");
    testing::put_file(block_file_path(folder, name, "json"), write_block_meta(meta));
}

std::vector<std::string> found_names(const json& answer) {
    std::vector<std::string> out;
    for (const auto& f : answer.at("found")) out.push_back(f.at("name").get<std::string>());
    return out;
}

struct KitFindTest : ::testing::Test {
    FixtureKit kit;
    testing::TempDir scratch;
    fs::path blocks = scratch.path() / "motion-blocks";
    json find(std::string_view query) { return find_kit_piece(kit.tables(), blocks, query); }
};

TEST_F(KitFindTest, ExactNamesShowTheirWholeTextAndContainedNamesDoNot) {
    // The part before " - " is the key: the section scores 100, the kit file containing it 40.
    const json music = find("Music");
    ASSERT_EQ(found_names(music), (std::vector<std::string>{"Music - a built-in track by default", "music/*.mp3"}));
    EXPECT_TRUE(music["found"][0].contains("text"));
    EXPECT_FALSE(music["found"][1].contains("text"));
    EXPECT_EQ(music["more"], 0);
    EXPECT_EQ(music["find"], "Music");
    EXPECT_EQ(music["note"], "Find a piece by its exact name for its whole text.");
    // Two exact layouts are both whole, in index order, with their group.
    const json fan = find("fan");
    ASSERT_GE(fan["found"].size(), 2u);
    EXPECT_EQ(fan["found"][0], (json{{"kind", "layout"}, {"name", "fan"}, {"in", "kinetic-promo"},
                                     {"about", "cards spread out like a hand and fold back on the beat deeper lines continue it too"},
                                     {"text", "fan - one of kinetic-promo.html's layouts (its notes list them with their "
                                              "fields): cards spread out like a hand and fold back on the beat deeper "
                                              "lines continue it too"}}));
    EXPECT_EQ(fan["found"][1]["in"], "kinetic-promo-v2");
    EXPECT_TRUE(fan["found"][1].contains("text"));
    // Names as the model writes them.
    EXPECT_EQ(find("M.backdrops")["found"][0]["name"], "M.backdrops");
    EXPECT_TRUE(find("backdrops")["found"][0].contains("text"));
    EXPECT_EQ(find("check-scene.mjs")["found"][0]["name"], "assets/check-scene.mjs");
    EXPECT_TRUE(find("check-scene.mjs")["found"][0].contains("text"));
}

TEST_F(KitFindTest, LowerScoresShowTextOnlyForTheFirstTwoAtForty) {
    const struct {
        const char* query;
        std::vector<std::string> names;
        std::vector<bool> whole;
    } cases[] = {
        // 40: contained in the key; only the first two are shown whole.
        {"orbit", {"carousel-orbit-1", "carousel-orbit-2"}, {true, true}},
        // 20: every word in name, group and about.
        {"orbit centre", {"carousel-orbit-1"}, {false}},
        // 10: the words side by side in the text, across a line break.
        {"gates zebra", {}, {}},
        {"the bullet", {"assets/check-scene.mjs"}, {false}},
        // 6: each word somewhere in name, about or text.
        {"gates bullet", {"assets/check-scene.mjs"}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json answer = find(c.query);
        EXPECT_EQ(found_names(answer), c.names);
        for (std::size_t i = 0; i < c.whole.size() && i < answer["found"].size(); ++i)
            EXPECT_EQ(answer["found"][i].contains("text"), c.whole[i]) << i;
    }
    const json none = find("gates zebra");
    EXPECT_EQ(none, (json{{"find", "gates zebra"},
                          {"found", json::array()},
                          {"note", "Nothing in the kit matches \"gates zebra\". find \"\" lists every piece."}}));
}

TEST_F(KitFindTest, EightMatchesAreShownAndTheRestCountedInIndexOrder) {
    // "star" is in the key of a function and of nine blocks: equal scores keep index order.
    const json star = find("star");
    EXPECT_EQ(found_names(star), (std::vector<std::string>{"M.starfield", "star-1", "star-2", "star-3", "star-4", "star-5",
                                                           "star-6", "star-7"}));
    EXPECT_EQ(star["more"], 2);
    EXPECT_TRUE(star["found"][0].contains("text"));
    EXPECT_TRUE(star["found"][1].contains("text"));
    EXPECT_FALSE(star["found"][2].contains("text"));
}

TEST_F(KitFindTest, TextsPast4000CharactersAreCut) {
    const std::string letter = "\u00e9";
    std::string long_a, long_b;
    for (int i = 0; i < 4000; ++i) long_a += letter;
    long_b = long_a + letter;
    kit.add("SKILL.md", "## long-a\r\n" + long_a + "\r\n## long-b\r\n" + long_b + "\r\n");
    EXPECT_EQ(find("long-a")["found"][0]["text"], long_a);
    EXPECT_EQ(find("long-b")["found"][0]["text"], long_a + "\n... (cut; open the file it comes from for the rest)");
}

TEST_F(KitFindTest, TheUsersBlocksAreFoundAndListed) {
    keep_block(blocks, "my-title", "");
    keep_block(blocks, "my-end", "2026-01-02");
    const json mine = find("my-title");
    ASSERT_EQ(found_names(mine), (std::vector<std::string>{"my-title"}));
    EXPECT_EQ(mine["found"][0]["kind"], "your block");
    EXPECT_EQ(mine["found"][0]["text"],
              "my-title - the user's own block, 1280x720, 4s (saved ). A block of my own. With more.\nOpen it: use_skill "
              "{\"name\": \"motion-video\", \"file\": \"blocks/my-title.html\", \"save\": \"video/run-<id>/scene.html\"} - "
              "every word in it is sample text; replace all of them.");
    EXPECT_EQ(find("")["your_blocks"],
              (json{"my-end - A block of my own.", "my-title - A block of my own."}));
    // Without a blocks folder there are none.
    EXPECT_EQ(find_kit_piece(kit.tables(), std::nullopt, "")["your_blocks"], json::array());
}

TEST_F(KitFindTest, EmptyStarAndPrefixOnlyQueriesAnswerTheListing) {
    const json listing = find("");
    for (const char* q : {"*", "M.", "assets/", " \t"}) EXPECT_EQ(find(q), listing) << q;
    EXPECT_EQ(listing["functions"][0], "M.backdrops - Fades the backdrop in.");
    EXPECT_EQ(listing["templates"], (json{"kinetic-promo.html - big type that moves.",
                                          "kinetic-promo-v2.html - Kinetic promo v2 has no dash in its notes."}));
    EXPECT_EQ(listing["layouts"], (json{{{"names", "fan, grid, stack, tail"}, {"template", "kinetic-promo"}},
                                        {{"names", "fan"}, {"template", "kinetic-promo-v2"}}}));
    // A shelf met twice is one group, in order of first appearance.
    EXPECT_EQ(listing["blocks"],
              (json{{{"names", "carousel-orbit-1, snow, plain, carousel-orbit-2"}, {"shelf", "Carousels"}},
                    {{"names", "lt-clean-bar"}, {"shelf", "Lower thirds"}},
                    {{"names", "star-1, star-2, star-3, star-4, star-5, star-6, star-7, star-8, star-9"}, {"shelf", "Stars"}}}));
    EXPECT_EQ(listing["kit_files"][2], "music/*.mp3 - the built-in music tracks");
    EXPECT_EQ(listing["your_blocks"], json::array());
    EXPECT_EQ(listing["sections"], (json{"Music - a built-in track by default", "Scenes"}));
    EXPECT_EQ(listing["references"], (json{"references/film-grammar.md - Cuts and shots.", "references/transitions.md - "}));
    EXPECT_EQ(listing["next"],
              "find any piece by its name for its whole text, e.g. find \"M.backdrops\", \"fan\", \"carousel-orbit-1\", "
              "\"check-scene.mjs\" or \"Music\".");
    // Keys in alphabetical order, as written.
    EXPECT_EQ(listing.dump().substr(0, 10), "{\"blocks\":");
}

}  // namespace
}  // namespace brind::media
