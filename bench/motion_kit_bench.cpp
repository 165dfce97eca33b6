// Cost of one find over a kit the size of the built-in one (about 310 pieces, rebuilt on every
// call) with twenty blocks of the user's on disk: the listing, and a two-word query that
// scores every piece down to its text.

#include "media/motion_blocks.hpp"
#include "media/motion_kit.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct GeneratedKit {
    std::deque<std::string> texts;
    brind::media::KitTables tables;
    fs::path blocks;

    std::string_view keep(std::string s) { return texts.emplace_back(std::move(s)); }
    void file(std::string path, std::string content) {
        tables.files.push_back({brind::media::k_motion_skill_name, keep(std::move(path)), keep(std::move(content))});
    }

    GeneratedKit() {
        std::string motion, exports;
        for (int i = 0; i < 49; ++i) {
            const std::string f = "fn" + std::to_string(i);
            motion += "// Does thing " + std::to_string(i) + " to a scene. More about it.\r\n//   opts: the options\r\n"
                      "function " + f + "(el, opts = {}) {\r\n  return el;\r\n}\r\n\r\n";
            exports += f + ", ";
        }
        file("assets/motion.js", motion + "window.M = { " + exports + "};\r\n");
        for (const char* t : {"kinetic-promo", "story-promo", "site-promo", "library-film", "darklight-promo",
                              "kinetic-promo-v2", "story-promo-v2", "site-promo-v2", "library-film-v2",
                              "darklight-promo-v2"}) {
            std::string notes = "<!--\r\n  " + std::string(t) + " - a film template. Fill its FILM block.\r\n";
            for (int l = 0; l < 10; ++l)
                notes += "    layout-" + std::to_string(l) + " a layout with fields\r\n      title, subtitle, picture\r\n";
            file("assets/" + std::string(t) + ".html", notes + "-->\r\n<html></html>\r\n");
        }
        std::string kit = "# Kit\r\n\r\n";
        for (int i = 0; i < 31; ++i)
            kit += "- `assets/tool-" + std::to_string(i) + ".mjs` - a tool of the kit. It checks things.\r\n  more\r\n";
        file("references/kit.md", kit);
        std::string index = "# Blocks\r\n";
        for (int i = 0; i < 93; ++i) {
            if (i % 10 == 0) index += "## Shelf " + std::to_string(i / 10) + "\r\n";
            index += "- `carousel-orbit-" + std::to_string(i) + "` - 4.8s, 1920x1080. Cards orbit a centre. Good.\r\n";
        }
        file("blocks/INDEX.md", index);
        for (int i = 0; i < 10; ++i)
            file("references/ref-" + std::to_string(i) + ".md", "# Ref\r\n\r\nNotes on film grammar. More.\r\n");
        std::string skill = "---\r\nname: motion-video\r\n---\r\n";
        for (int i = 0; i < 18; ++i) skill += "## Section " + std::to_string(i) + "\r\n" + std::string(2000, 'w') + "\r\n";
        tables.skills.push_back({brind::media::k_motion_skill_name, keep(skill)});

        std::string tmpl = (fs::temp_directory_path() / "brind-bench-blocks-XXXXXX").string();
        blocks = ::mkdtemp(tmpl.data());
        for (int i = 0; i < 20; ++i) {
            const std::string name = "mine-" + std::to_string(i);
            brind::media::BlockMeta meta{name, "A block of mine. More.", 1920, 1080, 4, std::string(64, 'a'), "2026-01-01"};
            std::ofstream(brind::media::block_file_path(blocks, name, "json")) << brind::media::write_block_meta(meta);
            std::ofstream(brind::media::block_file_path(blocks, name, "html")) << "<html></html>";
        }
    }
    ~GeneratedKit() {
        std::error_code ec;
        fs::remove_all(blocks, ec);
    }
};

void BM_FindListing(benchmark::State& state) {
    GeneratedKit kit;
    for (auto _ : state) benchmark::DoNotOptimize(brind::media::find_kit_piece(kit.tables, kit.blocks, ""));
}
BENCHMARK(BM_FindListing)->Unit(benchmark::kMicrosecond);

void BM_FindTwoWords(benchmark::State& state) {
    GeneratedKit kit;
    for (auto _ : state) benchmark::DoNotOptimize(brind::media::find_kit_piece(kit.tables, kit.blocks, "orbit fields"));
}
BENCHMARK(BM_FindTwoWords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
