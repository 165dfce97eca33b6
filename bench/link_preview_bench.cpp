// The link preview's page scan on the largest head it reads (1 MiB, many meta tags before the
// wanted ones), and the picture encoding at its size limit.

#include "chrome/link_preview.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string big_head() {
    std::string page = "<html><head>";
    while (page.size() < brind::chrome::k_page_head_bytes - 200)
        page += "<meta name=\"description\" content=\"A line of text about nothing in particular\">\n";
    page += R"(<meta property="og:title" content="At the end &amp; found"><title>  Late
        title </title>)";
    return page;
}

void BM_MetaLookups(benchmark::State& state) {
    const std::string page = big_head();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brind::chrome::meta_content(page, "og:title"));
        benchmark::DoNotOptimize(brind::chrome::meta_content(page, "og:image"));
        benchmark::DoNotOptimize(brind::chrome::title_element_text(page));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size() * 3));
}
BENCHMARK(BM_MetaLookups)->Unit(benchmark::kMillisecond);

void BM_PictureDataUrl(benchmark::State& state) {
    std::string picture = std::string("\x89PNG\r\n\x1a\n", 8);
    picture.resize(brind::chrome::k_largest_preview_picture, 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(brind::chrome::image_data_url(picture, brind::chrome::k_largest_preview_picture));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture.size()));
}
BENCHMARK(BM_PictureDataUrl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
