// The motion kit's 93 built-in blocks: their rows in the embedded catalogue, by name and in
// table order, and the index that puts each one on a shelf with its frame size and length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "fixtures/temp_dir.hpp"
#include "motion_blocks_fixture.hpp"

namespace brind::testing {
namespace {

std::vector<std::string> expected_block_names() {
    std::vector<std::string> out = {"ai-answer-rank", "app-showcase", "bar-chart-race", "beat-freeze-cut",
                                    "camera-dolly-zoom"};
    for (const char* family : {"carousel-circle-", "carousel-orbit-", "carousel-path-", "carousel-text-circle-",
                               "carousel-vision-"})
        for (int i = 1; i <= 5; ++i) out.push_back(family + std::to_string(i));
    for (const char* name :
         {"chromatic-radial-split", "cinemagraph", "cinematic-zoom", "code-diff", "code-highlight", "code-morph",
          "code-scroll", "code-typing", "cosmic-orb", "cross-warp-morph", "data-chart", "domain-warp-dissolve",
          "flash-through-white", "glitch", "gravitational-lens", "halftone-field", "hw-scribble-transition",
          "light-leak", "lt-accent-underline", "lt-bold-block", "lt-clean-bar", "lt-color-block", "lt-dark-card",
          "lt-kicker-name", "lt-mask-reveal", "lt-neon-border", "lt-side-rule", "lt-soft-pill", "lt-stack-bars",
          "mk-background", "mk-callout-highlight", "mk-line-graph", "mk-placeholder-grid", "mk-progress-stat",
          "mk-specs-list", "news-ticker", "oscilloscope-trace", "rack-focus", "ridged-burn", "ripple-waves", "sdf-iris",
          "snow", "split-flap-board", "starfield", "swirl-vortex", "thermal-distortion", "transitions-3d",
          "transitions-blur", "transitions-cover", "transitions-destruction", "transitions-dissolve",
          "transitions-distortion", "transitions-grid", "transitions-light", "transitions-mechanical",
          "transitions-other", "transitions-push", "transitions-radial", "transitions-scale", "us-map-hex",
          "vfx-anamorphic-flare", "week-in-merges", "whip-pan"})
        out.push_back(name);
    return out;
}

// The frame facts a page declares for the scene player and the renderer.
std::optional<std::tuple<int, int, double>> declared_film(const std::string& page) {
    static const std::regex film(R"(const FILM = \{ width: (\d+), height: (\d+), end: ([0-9.]+) \};)");
    std::smatch m;
    if (!std::regex_search(page, m, film)) return std::nullopt;
    return std::tuple{std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3])};
}

TEST(MotionBlocksCatalogue, TheBlockRowsAreTheKitsBlocksInOrder) {
    std::vector<std::string> paths;
    for (const auto& row : knowledge::builtin_catalogue().blocks) {
        EXPECT_EQ(row.skill, "motion-video") << row.path;
        paths.emplace_back(row.path);
    }
    std::vector<std::string> expected;
    for (const auto& name : expected_block_names()) expected.push_back("blocks/" + name + ".html");
    EXPECT_EQ(paths, expected);

    // Every page is on the scene contract and passes the gate a user's block must pass: a
    // copy kept under another name is refused for none of these.
    const char* const network[] = {"src=\"http", "src='http", "url(http", "url(\"http", "url('http", "from \"http",
                                   "from 'http", "href=\"http", "href='http"};
    for (const auto& row : knowledge::builtin_catalogue().blocks) {
        const std::string page(row.content);
        EXPECT_TRUE(page.starts_with("<!doctype html>")) << row.path;
        EXPECT_NE(page.find("window.ready"), std::string::npos) << row.path;
        EXPECT_NE(page.find("window.seek"), std::string::npos) << row.path;
        EXPECT_LE(page.size(), 400'000u) << row.path;
        for (const char* marker : network) EXPECT_EQ(page.find(marker), std::string::npos) << row.path << ": " << marker;
        EXPECT_EQ(page.find("<link"), std::string::npos) << row.path;
        EXPECT_EQ(page.find("<script src"), std::string::npos) << row.path;
        EXPECT_EQ(page.find("Math.random"), std::string::npos) << row.path << ": frames come from t alone";
        EXPECT_EQ(page.find("Date.now"), std::string::npos) << row.path << ": frames come from t alone";
        EXPECT_EQ(page.find("performance.now"), std::string::npos) << row.path << ": frames come from t alone";
    }
}

TEST(MotionBlocksCatalogue, TheIndexShelvesEveryBlockOnceWithItsSizeAndLength) {
    const std::string index = motion_blocks_index_text();
    ASSERT_FALSE(index.empty());
    const auto bullets = motion_block_bullets(index);
    const auto names = expected_block_names();
    std::map<std::string, int> seen;
    for (const auto& b : bullets) ++seen[b.name];
    for (const auto& name : names) EXPECT_EQ(seen[name], 1) << name << " is not listed exactly once";
    EXPECT_EQ(seen.size(), names.size()) << "INDEX.md lists a block the kit does not have";

    std::vector<std::string> shelves;
    for (const auto& b : bullets)
        if (shelves.empty() || shelves.back() != b.shelf) shelves.push_back(b.shelf);
    EXPECT_EQ(shelves, k_motion_block_shelves) << "each shelf once, in order, and each with its page check";

    static const std::regex spec(R"(- `[a-z0-9-]+` - \d+(\.\d+)?s, \d+x\d+ (landscape|portrait|square)\. [A-Z].*\.$)");
    for (const auto& b : bullets) {
        EXPECT_TRUE(std::regex_match(b.line, spec)) << b.line;
        EXPECT_FALSE(b.shelf.empty()) << b.name << " stands under no shelf";
        const char* shape = b.width > b.height ? "landscape" : b.width < b.height ? "portrait" : "square";
        EXPECT_EQ(b.shape, shape) << b.line;
        const auto page = embedded_block_page(b.name);
        ASSERT_TRUE(page) << b.name;
        const auto film = declared_film(*page);
        ASSERT_TRUE(film) << b.name << " declares no FILM";
        EXPECT_EQ(*film, std::tuple(b.width, b.height, b.seconds)) << b.line;
        EXPECT_NE(page->find("<title>" + b.name + "</title>"), std::string::npos) << b.name;
        EXPECT_NE(page->find("width: " + std::to_string(b.width) + "px; height: " + std::to_string(b.height) + "px"),
                  std::string::npos)
            << b.name << ": the page is not sized as its bullet says";
    }
}

// The committed pages, index and rows are what the generator writes: none was edited by hand.
TEST(MotionBlocksCatalogue, TheGeneratorWritesTheCommittedFilesAgain) {
    TempDir out("brind-blocks-again");
    const std::string command =
        "python3 '" + in_source("scripts/make-motion-blocks") + "' '" + out.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::filesystem::path blocks = "src/knowledge/catalogue/skills/motion-video/blocks";
    std::size_t pages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out.path() / blocks)) {
        const auto relative = blocks / entry.path().filename();
        EXPECT_EQ(file_text(entry.path()), file_text(in_source(relative.string()))) << relative;
        pages += entry.path().extension() == ".html";
    }
    EXPECT_EQ(pages, expected_block_names().size());
    EXPECT_EQ(file_text(out.path() / "src/knowledge/catalogue/blocks.txt"),
              file_text(in_source("src/knowledge/catalogue/blocks.txt")));
}

}  // namespace
}  // namespace brind::testing
