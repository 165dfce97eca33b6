// What a picture costs that claims 10,000 x 10,000 pixels in a few hundred bytes: a PNG whose
// compressed data is far too short for its header, and a JPEG whose scan ends after a few
// blocks. Each must be refused before a raster of the claimed size is made; the times here are
// that refusal's.

#include "platform/raster.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string claimed_png() {
    std::string ihdr;
    put_be32(ihdr, 10'000);
    put_be32(ihdr, 10'000);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
    const std::string zeros(100'000, '\0');
    uLongf size = compressBound(zeros.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
    packed.resize(size);
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

// A real 16 x 16 JPEG whose frame header is patched to 10,000 x 10,000.
std::string claimed_jpeg() {
    std::string jpeg = *brind::raster::encode_jpeg(brind::raster::filled(16, 16, brind::raster::Layout::grey, {128}), 90);
    const auto frame = jpeg.find("\xFF\xC0");
    for (std::size_t i : {frame + 5, frame + 7}) {
        jpeg[i] = static_cast<char>(10'000 >> 8);
        jpeg[i + 1] = static_cast<char>(10'000 & 0xFF);
    }
    return jpeg;
}

void refuse(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        auto decoded = brind::raster::decode(bytes);
        if (decoded) state.SkipWithError("the claimed picture was decoded");
        benchmark::DoNotOptimize(decoded);
    }
}

void BM_RefuseClaimedPng(benchmark::State& state) { refuse(state, claimed_png()); }
void BM_RefuseClaimedJpeg(benchmark::State& state) { refuse(state, claimed_jpeg()); }

}  // namespace

BENCHMARK(BM_RefuseClaimedPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseClaimedJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
