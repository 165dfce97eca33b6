// A 40 MB PNG attachment turned into the JPEG data URL that travels with the message,
// beside vipsthumbnail (package libvips-tools) making the same 1,600-pixel JPEG at quality
// 82 from the same file, in the same run. Compare the two times; ours should stay within
// twice the other's. The comparison is skipped when vipsthumbnail is absent.
//
//   bench_attachment    (Google Benchmark flags are passed on)

#include "agent/turn/attachment_note.hpp"

#include "platform/raster.hpp"

#include <benchmark/benchmark.h>

#include "fixtures/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace brind;

namespace {

// Noise does not compress: 3,700 × 3,700 RGB pixels make a PNG of about 41 MB.
const fs::path& big_png() {
    static brind::testing::TempDir dir("brind-bench-attachment");
    static const fs::path path = [] {
        raster::Image image = raster::filled(3'700, 3'700, raster::Layout::rgb);
        std::mt19937 random(11);
        for (auto& sample : image.pixels) sample = static_cast<std::uint8_t>(random());
        const fs::path p = dir.path() / "photo.png";
        std::ofstream(p, std::ios::binary) << *raster::encode_png(image);
        return p;
    }();
    return path;
}

agent::Attachment attachment() {
    const fs::path& p = big_png();
    return {.path = p.string(), .name = "photo.png", .kind = "image", .mime = "image/png", .size = fs::file_size(p)};
}

void BM_InlineJpegDataUrl(benchmark::State& state) {
    const agent::Attachment a = attachment();
    for (auto _ : state) {
        auto url = agent::inline_image_data_url(a);
        if (!url) state.SkipWithError("no data URL");
        benchmark::DoNotOptimize(url);
    }
    state.counters["png_mb"] = static_cast<double>(a.size) / 1e6;
}
BENCHMARK(BM_InlineJpegDataUrl)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Vipsthumbnail(benchmark::State& state) {
    if (std::system("command -v vipsthumbnail >/dev/null 2>&1") != 0) {
        state.SkipWithError("vipsthumbnail is not installed (package libvips-tools)");
        return;
    }
    const fs::path& p = big_png();
    const std::string command = "vipsthumbnail '" + p.string() + "' -s 1600 -o '" +
                                (p.parent_path() / "vips.jpg").string() + "[Q=82]'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
}
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
