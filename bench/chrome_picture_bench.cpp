// A Chrome tab's screenshot stored as the tools store it: a high-density JPEG reduced to CSS
// pixels and encoded again, a JPEG kept as received, and a PNG encoded as a JPEG. The picture
// is a gradient with text-like stripes, so the encoder has real detail to work on.
#include "chrome/chrome_tools.hpp"
#include "platform/raster.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

std::string page_picture(std::uint32_t w, std::uint32_t h, brind::raster::Format format) {
    brind::raster::Image image = brind::raster::filled(w, h, brind::raster::Layout::rgb);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.at(x, y);
            const bool stripe = (y / 6) % 4 == 0 && (x / 3) % 5 != 0;
            p[0] = stripe ? 20 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = stripe ? 20 : static_cast<std::uint8_t>(y * 255 / h);
            p[2] = stripe ? 20 : 200;
        }
    return format == brind::raster::Format::png ? *brind::raster::encode_png(image) : *brind::raster::encode_jpeg(image, 85);
}

void store(benchmark::State& state, std::uint32_t w, std::uint32_t h, brind::raster::Format format, double scale) {
    char folder[] = "/tmp/brind-bench-chrome-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string bytes = page_picture(w, h, format);
    for (auto _ : state) {
        auto stored = brind::chrome::save_chrome_picture(folder, nlohmann::json::object(), bytes, scale, nullptr);
        if (!stored) {
            state.SkipWithError(stored.error().message().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(std::string((*stored)["path"]));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    fs::remove_all(folder);
}

void BM_HighDensityJpegToCssPixels(benchmark::State& state) { store(state, 2560, 1600, brind::raster::Format::jpeg, 2); }
void BM_JpegKeptAsReceived(benchmark::State& state) { store(state, 1280, 800, brind::raster::Format::jpeg, 1); }
void BM_PngToJpeg(benchmark::State& state) { store(state, 1280, 800, brind::raster::Format::png, 1); }
BENCHMARK(BM_HighDensityJpegToCssPixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegKeptAsReceived)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngToJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
