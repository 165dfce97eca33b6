#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/as_test_user.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "kit_fixture.hpp"
#include "media/motion_blocks.hpp"
#include "media/motion_kit.hpp"
#include "platform/digest.hpp"
#include "platform/text.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_text;
using testing::put_file;

std::string record_json(const std::string& name, const std::string& extra = "") {
    return "{\"name\": \"" + name + "\", \"about\": \"About " + name +
           ".\", \"width\": 1920, \"height\": 1080, \"duration\": 4.8, \"sha256\": \"" + std::string(64, 'b') + "\"" +
           extra + "}";
}

std::vector<std::string> listed_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& b : list_user_blocks(folder)) out.push_back(b.name);
    return out;
}

TEST(BlockNames, SlugRuleCases) {
    const std::string sixty_four(64, 'a');
    for (const std::string& good : {std::string("a"), std::string("a-b"), std::string("split-title"), sixty_four})
        EXPECT_TRUE(text::is_valid_slug_name(good)) << good;
    for (const std::string& bad : {std::string(""), std::string("-a"), std::string("a-"), std::string("a--b"),
                                   std::string("Split"), std::string("a_b"), std::string("\u00e9"), sixty_four + "a"})
        EXPECT_FALSE(text::is_valid_slug_name(bad)) << bad;
}

TEST(BlockRecords, ParsingIsStrict) {
    const std::string base = "\"name\": \"a\", \"about\": \"x\", \"height\": 1, \"duration\": 1, \"sha256\": \"s\"";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"{" + base + ", \"width\": 4294967295, \"gate\": {\"passed\": true}}", true},
        {"{" + base + ", \"width\": 0, \"made\": \"2026-01-02\"}", true},
        {"{" + base + ", \"width\": 4294967296}", false},
        {"{" + base + ", \"width\": -1}", false},
        {"{" + base + ", \"width\": 1.5}", false},
        {"{" + base + ", \"width\": \"1\"}", false},
        {"{" + base + ", \"width\": 1, \"width\": 1}", false},
        {"{" + base + ", \"width\": 1} x", false},
        {"{" + base + ", \"width\": 1, \"made\": 7}", false},
        {"{\"name\": \"a\", \"about\": \"x\", \"width\": 1, \"height\": 1, \"duration\": 1}", false},  // no sha256
        {"[]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(parse_block_meta(c.text)), c.ok) << c.text;
    auto no_made = parse_block_meta("{" + base + ", \"width\": 2}");
    ASSERT_TRUE(no_made);
    EXPECT_EQ(no_made->made, "");
    EXPECT_EQ(no_made->width, 2u);
    EXPECT_EQ(parse_block_meta("{" + base + "}").error().message(), "missing field `width`");
}

TEST(BlockRecords, WrittenIndentedInFieldOrderWithAFraction) {
    const BlockMeta meta{"split-title", "Splits \"a\" title.", 1920, 1080, 4, std::string(64, 'c'), ""};
    const std::string written = write_block_meta(meta);
    EXPECT_EQ(written, "{\n  \"name\": \"split-title\",\n  \"about\": \"Splits \\\"a\\\" title.\",\n  \"width\": 1920,\n"
                       "  \"height\": 1080,\n  \"duration\": 4.0,\n  \"sha256\": \"" +
                           std::string(64, 'c') + "\",\n  \"made\": \"\"\n}");
    auto back = parse_block_meta(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->about, meta.about);
    EXPECT_EQ(back->duration, 4.0);
    EXPECT_EQ(shortest_decimal(4), "4");
    EXPECT_EQ(shortest_decimal(4.8), "4.8");
    EXPECT_EQ(block_file_path("/d", "a", "png"), fs::path("/d/a.png"));
    EXPECT_EQ(check_block_html("\xff").error().message(), "block.html is not text");
}

struct BlockStoreTest : ::testing::Test {
    testing::TempDir scratch;
    DataFolder data = scratch.path() / "data";
    fs::path folder = scratch.path() / "data" / "motion-blocks";
    void keep(const std::string& file_stem, const std::string& record, bool page = true) {
        put_file(folder / (file_stem + ".json"), record);
        if (page) put_file(folder / (file_stem + ".html"), "<p>" + file_stem + "</p>");
    }
};

TEST_F(BlockStoreTest, ListingSkipsWhatIsNotAWholeBlock) {
    keep("x", record_json("y"));           // record y, page x.html only: not listed
    keep("b", record_json("b"));           // listed
    keep("a", record_json("a", ", \"gate\": 1"));
    keep("bad", "{not json");
    keep("caps", record_json("Caps"));
    put_file(folder / "Caps.html", "page");
    keep("orphan", record_json("orphan"), false);
    put_file(folder / ".json", record_json("dot"));
    put_file(folder / "dot.html", "page");
    put_file(folder / "upper.JSON", record_json("upper"));
    put_file(folder / "upper.html", "page");
    EXPECT_EQ(listed_names(folder), (std::vector<std::string>{"a", "b"}));
    // Once y's page exists, x.json lists as y.
    put_file(folder / "y.html", "page");
    EXPECT_EQ(listed_names(folder), (std::vector<std::string>{"a", "b", "y"}));
    EXPECT_TRUE(list_user_blocks(scratch.path() / "nowhere").empty());
}

TEST_F(BlockStoreTest, OwnBlocksSectionAndPages) {
    EXPECT_EQ(list_own_motion_blocks(data), "");
    EXPECT_EQ(list_own_motion_blocks(std::nullopt), "");
    BlockMeta four{"four", "Four seconds. Of it.", 640, 480, 4, std::string(64, 'd'), ""};
    put_file(folder / "four.json", write_block_meta(four));
    put_file(folder / "four.html", "<p>four</p>");
    keep("b", record_json("b"));
    EXPECT_EQ(list_own_motion_blocks(data),
              "\n\n## Your own blocks\n\nBlocks the user kept from earlier films (save-block.mjs). Open one the same way, "
              "file: `blocks/<name>.html`.\n\n- `b` - 4.8s, 1920x1080. About b.\n- `four` - 4s, 640x480. Four seconds. Of it.\n");
    EXPECT_EQ(read_own_block_page(data, "blocks/four.html"), "<p>four</p>");
    for (const char* path : {"blocks/.html", "blocks/Four.html", "blocks/a/four.html", "four.html", "blocks/four.htm",
                             "blocks/none.html"})
        EXPECT_EQ(read_own_block_page(data, path), std::nullopt) << path;
    EXPECT_EQ(read_own_block_page(std::nullopt, "blocks/four.html"), std::nullopt);
}

TEST_F(BlockStoreTest, RemovalDeletesTheThreeFilesOfATrimmedName) {
    keep("b", record_json("b"));
    put_file(folder / "b.png", "png");
    auto removed = remove_motion_block(data, "  b \n");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, (json{{"removed", "b"}}));
    for (const char* ext : {"html", "json", "png"}) EXPECT_FALSE(fs::exists(folder / ("b." + std::string(ext))));
    // A record without its page is no block: the no-block text, and nothing deleted.
    keep("orphan", record_json("orphan"), false);
    EXPECT_EQ(remove_motion_block(data, "orphan").error().message(),
              "no block of the user's is named \"orphan\" - find \"\" lists them under your_blocks");
    EXPECT_TRUE(fs::exists(folder / "orphan.json"));
    EXPECT_EQ(remove_motion_block(data, "Bad").error().message(),
              "no block of the user's is named \"Bad\" - find \"\" lists them under your_blocks");
    EXPECT_EQ(remove_motion_block(std::nullopt, "b").error().message(), "the app's data folder is not set");
}

TEST_F(BlockStoreTest, ARemovalThatCannotDeleteThePageFailsAndKeepsIt) {
    if (!testing::test_user_ids() && ::geteuid() == 0) GTEST_SKIP() << "the user brind-test does not exist";
    keep("kept", record_json("kept"));
    // The test user may look into the folders but not change the blocks folder.
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::permissions(scratch.path() / "data", fs::perms(0755));
    testing::give_to_test_user(folder);
    fs::permissions(folder, fs::perms(0555));
    auto answer = testing::run_as_test_user([&] {
        auto r = remove_motion_block(data, "kept");
        return r ? r->dump() : r.error().message();
    });
    fs::permissions(folder, fs::perms(0755));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "could not remove the block \"kept\": Permission denied");
    EXPECT_TRUE(fs::exists(folder / "kept.html"));
    EXPECT_EQ(listed_names(folder), (std::vector<std::string>{"kept"}));
}

// --- the save gate ---

struct BlockGateTest : ::testing::Test {
    testing::FixtureKit kit;
    testing::TempDir scratch;
    DataFolder data = scratch.path() / "data";
    fs::path project = scratch.path() / "project";
    fs::path library = scratch.path() / "data" / "motion-blocks";

    static std::string page(std::string_view extra = "") {
        return "<html><script>window.ready = true; window.seek = t => t;</script>" + std::string(extra) + "</html>";
    }
    // A folder as save-block.mjs leaves it; the record's digest is of `bytes` unless given.
    void make_block(const std::string& folder, const std::string& name, const std::string& bytes,
                    std::optional<std::string> digest = std::nullopt) {
        const fs::path at = project / folder;
        put_file(at / "block.html", bytes);
        const BlockMeta meta{name, "A title that splits.", 1920, 1080, 4.8, digest.value_or(digest::sha256_hex(bytes)),
                             "2026-03-04"};
        put_file(at / "block.json", write_block_meta(meta) );
    }
    std::string refusal(std::string_view folder, const DataFolder& where) {
        auto r = save_motion_block(kit.tables(), where, project, folder);
        return r ? "saved" : r.error().message();
    }
    std::string refusal(std::string_view folder) { return refusal(folder, data); }
};

TEST_F(BlockGateTest, EachStepRefusesWithItsText) {
    const std::string run = " - run save-block.mjs on the block, then save the folder it prints";
    fs::create_directories(project);
    fs::create_directories(scratch.path() / "outside");
    put_file(scratch.path() / "outside" / "block.json", "{}");
    fs::create_directories(project / "video");
    fs::create_directory_symlink(scratch.path() / "outside", project / "video" / "link");
    fs::create_directories(project / "video" / "empty");
    make_block("video/bad-name", "Bad_Name", page());
    make_block("video/builtin", "snow", page());
    make_block("video/no-page", "no-page", page());
    fs::remove(project / "video" / "no-page" / "block.html");
    make_block("video/at-cap", "at-cap", page(std::string(k_block_page_bytes - page().size(), ' ')));
    make_block("video/over-cap", "over-cap", page(std::string(k_block_page_bytes + 1 - page().size(), ' ')));
    make_block("video/edited", "edited", page(), std::string(64, '0'));
    make_block("video/not-text", "not-text", page("\xc3\x28"));
    make_block("video/no-seek", "no-seek", "<script>window.ready = 1; src=\"http://x\"</script>");
    // Links inside the block folder, to files outside the project, are refused, not followed.
    put_file(scratch.path() / "outside" / "id_rsa", "PRIVATE KEY");
    put_file(scratch.path() / "outside" / "page.html", page());
    make_block("video/linked-sheet", "linked-sheet", page());
    fs::create_symlink(scratch.path() / "outside" / "id_rsa", project / "video" / "linked-sheet" / "sheet.png");
    make_block("video/linked-page", "linked-page", page());
    fs::remove(project / "video" / "linked-page" / "block.html");
    fs::create_symlink(scratch.path() / "outside" / "page.html", project / "video" / "linked-page" / "block.html");
    make_block("video/linked-record", "linked-record", page());
    fs::rename(project / "video" / "linked-record" / "block.json", scratch.path() / "outside" / "block-record.json");
    fs::create_symlink(scratch.path() / "outside" / "block-record.json", project / "video" / "linked-record" / "block.json");
    const struct {
        std::string folder, text;
    } cases[] = {
        {"video/none", "no folder at video/none" + run},
        {"../outside", "save_block takes the folder save-block.mjs wrote inside this project"},
        {"video/link", "save_block takes the folder save-block.mjs wrote inside this project"},
        {"video/empty", "video/empty has no block.json from save-block.mjs" + run},
        {"video/bad-name", "\"Bad_Name\" is not a block name (lower-case letters, digits, single hyphens)" + run},
        {"video/builtin", "\"snow\" is a built-in block's name - run save-block.mjs again with another --name"},
        {"video/no-page", "video/no-page has no block.html" + run},
        {"video/at-cap", "saved"},
        {"video/over-cap", "block.html is 400 KB; a block is one scene, under 400 KB"},
        {"video/edited", "block.html changed after the gate passed it" + run},
        {"video/not-text", "block.html is not text"},
        // The contract is checked before the network.
        {"video/no-seek", "block.html is not on the scene contract (window.ready, window.seek)"},
        {"video/linked-sheet", "sheet.png is a link - a block keeps its own files" + run},
        {"video/linked-page", "block.html is a link - a block keeps its own files" + run},
        {"video/linked-record", "block.json is a link - a block keeps its own files" + run},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.folder), c.text) << c.folder;
    for (const char* name : {"linked-sheet.png", "linked-sheet.html", "linked-page.html", "linked-record.html"})
        EXPECT_FALSE(fs::exists(library / name)) << name;
    EXPECT_EQ(save_motion_block(kit.tables(), data, fs::path(), "video/at-cap").error().message(),
              "save_block needs an open project");
    EXPECT_EQ(refusal("video/at-cap", std::nullopt), "the app's data folder is not set");
}

TEST_F(BlockGateTest, EveryNetworkPatternIsRefused) {
    for (const std::string pattern : {"src=\"http", "src='http", "url(http", "url(\"http", "url('http", "from \"http",
                                      "from 'http", "href=\"http", "href='http"}) {
        make_block("video/net", "net", page(pattern + "s://cdn.example/x"));
        EXPECT_EQ(refusal("video/net"), "block.html loads from the network (" + pattern + "...) - a block renders offline");
    }
    // The search is case-sensitive.
    make_block("video/net", "net", page("SRC=\"http://x"));
    EXPECT_EQ(refusal("video/net"), "saved");
}

TEST_F(BlockGateTest, SavingWritesTheBlockAndSavingAgainReplacesIt) {
    make_block("video/run-1/block-split-title", "split-title", page());
    put_file(project / "video" / "run-1" / "block-split-title" / "sheet.png", "\x89PNG sheet");
    auto first = save_motion_block(kit.tables(), data, project, " video/run-1/block-split-title ");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (json{{"saved", "split-title"},
                            {"replaced", false},
                            {"note", "Kept in the user's library: every later film, in any project, finds it (find "
                                     "\"split-title\", or file \"blocks/split-title.html\")."}}));
    EXPECT_EQ(file_text(library / "split-title.html"), page());
    EXPECT_EQ(file_text(library / "split-title.png"), "\x89PNG sheet");
    auto record = parse_block_meta(file_text(library / "split-title.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->made, "2026-03-04");
    EXPECT_EQ(record->duration, 4.8);
    make_block("video/run-1/block-split-title", "split-title", page("<p>v2</p>"));
    auto second = save_motion_block(kit.tables(), data, project, "video/run-1/block-split-title");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["replaced"], true);
    EXPECT_EQ(file_text(library / "split-title.html"), page("<p>v2</p>"));
    // No temporary file is left beside the block.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"split-title.html", "split-title.json", "split-title.png"}));
}

TEST_F(BlockGateTest, AListingWhileBlocksAreSavedAndRemovedShowsNoHalfBlock) {
    constexpr int k_writers = 8;
    // Large pages, so a page written in pieces would be seen half written.
    for (int i = 0; i < k_writers; ++i)
        make_block("video/b" + std::to_string(i), "b" + std::to_string(i), page(std::string(300'000, 'a' + i)));
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < k_writers; ++i)
        writers.emplace_back([&, i] {
            // Saving again rewrites a page whose record is already there.
            for (int n = 0; n < 30; ++n) {
                (void)save_motion_block(kit.tables(), data, project, "video/b" + std::to_string(i));
                if (n % 3 == 2) (void)remove_motion_block(data, "b" + std::to_string(i));
            }
        });
    std::thread lister([&] {
        while (!done) {
            for (const BlockMeta& b : list_user_blocks(library)) {
                // A listed block's page is whole, or already removed since.
                if (auto page = read_own_block_page(data, "blocks/" + b.name + ".html")) {
                    EXPECT_EQ(digest::sha256_hex(*page), b.sha256) << b.name;
                }
            }
            ++rounds;
        }
    });
    for (auto& w : writers) w.join();
    done = true;
    lister.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_TRUE(list_user_blocks(library).empty());
}

}  // namespace
}  // namespace brind::media
