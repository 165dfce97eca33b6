// A 40 MB PNG attachment turned into the JPEG data URL that travels with the message,
// beside vipsthumbnail (package libvips-tools) making the same 1,600-pixel JPEG at quality
// 82 from the same file, in the same run. Compare the two times; ours should stay within
// twice the other's. The comparison is skipped when vipsthumbnail is absent.
//
//   bench_attachment                  (Google Benchmark flags are passed on)
//   bench_attachment picture PATH     writes the 40 MB PNG to PATH
//   bench_attachment url PATH OUT     writes PATH's inline data URL to OUT, once, and prints
//                                     the milliseconds it took (from the read to the URL)
//
// bench/compare_attachments.sh runs the last form by turns with vipsthumbnail.

#include "agent/turn/attachment_note.hpp"

#include "platform/raster.hpp"

#include <benchmark/benchmark.h>

#include "fixtures/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace brind;

namespace {

// Noise does not compress: 3,700 × 3,700 RGB pixels make a PNG of about 41 MB.
bool write_big_png(const fs::path& path) {
    raster::Image image = raster::filled(3'700, 3'700, raster::Layout::rgb);
    std::mt19937 random(11);
    for (auto& sample : image.pixels) sample = static_cast<std::uint8_t>(random());
    const auto png = raster::encode_png(image);
    if (!png) return false;
    std::ofstream out(path, std::ios::binary);
    out << *png;
    return static_cast<bool>(out.flush());
}

const fs::path& big_png() {
    static brind::testing::TempDir dir("brind-bench-attachment");
    static const fs::path path = [] {
        const fs::path p = dir.path() / "photo.png";
        write_big_png(p);
        return p;
    }();
    return path;
}

agent::Attachment attachment(const fs::path& p) {
    return {.path = p.string(), .name = p.filename().string(), .kind = "image", .mime = "image/png",
            .size = fs::file_size(p)};
}

void BM_InlineJpegDataUrl(benchmark::State& state) {
    const agent::Attachment a = attachment(big_png());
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

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "picture" && argc == 3) {
        if (write_big_png(argv[2])) return 0;
        std::fprintf(stderr, "bench_attachment: cannot write %s\n", argv[2]);
        return 1;
    }
    if (command == "url" && argc == 4) {
        const auto start = std::chrono::steady_clock::now();
        const auto url = agent::inline_image_data_url(attachment(argv[2]));
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (!url) {
            std::fprintf(stderr, "bench_attachment: no data URL for %s\n", argv[2]);
            return 1;
        }
        std::ofstream out(argv[3], std::ios::binary);
        out << *url;
        if (!out.flush()) return 1;
        std::printf("%.3f\n", took.count());
        return 0;
    }
    if (command == "picture" || command == "url") {
        std::fprintf(stderr, "usage: bench_attachment [picture PATH | url PATH OUT | benchmark flags]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
