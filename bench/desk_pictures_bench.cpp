// The desk pictures' work on every look that needs no X server: the change signature of a 4K
// and a 1080p capture, and publishing a 3200x1080 desk (scaled to 1280, JPEG, file, records).
//
//   signature/WIDTH     picture_signature of a WIDTH x (WIDTH x 9 / 16) capture
//   publish_desk        publish_desk_picture of the two-screen desk at the default width
//
// Figures only; nothing is asserted.

#include "desktop/control/desk_pictures.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

brind::images::RgbImage bench_capture(std::uint32_t width, std::uint32_t height) {
    brind::images::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return image;
}

void BM_signature(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto image = bench_capture(width, width * 9 / 16);
    for (auto _ : state) benchmark::DoNotOptimize(brind::desktop::picture_signature(image));
}

void BM_publish_desk(benchmark::State& state) {
    char folder[] = "/tmp/brind-bench-XXXXXX";
    if (!::mkdtemp(folder)) return state.SkipWithError("no scratch folder");
    brind::desktop::PictureRequest request;
    request.image = bench_capture(3200, 1080);
    request.key = "desk";
    request.short_description = "the whole desk";
    request.covered = {0, 0, 3200, 1080};
    const std::vector<brind::desktop::ScreenInfo> screens = {{1, "Screen 1 (main)", 1, 1.0, 0, 0, 1920, 1080, true},
                                                             {2, "Screen 2", 2, 1.0, 1920, 0, 1280, 1024, false}};
    for (auto _ : state) {
        auto out = brind::desktop::publish_desk_picture({}, folder, request, 1280, screens, "desk", "the desk");
        benchmark::DoNotOptimize(out);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_signature)->Name("signature")->Arg(1920)->Arg(3840);
BENCHMARK(BM_publish_desk)->Name("publish_desk")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
