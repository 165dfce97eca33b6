// The launch tool's menu search: every call reads all desktop entries of the data folders, so
// its cost grows with the number of installed applications. Measured over a folder of 300 and
// of 3,000 entries (a large desktop has a few hundred), and the Exec parser on a long line.
#include "desktop/windows/launch_entries.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A data folder of `count` entries, the one named "wanted" last.
fs::path menu_folder(int count) {
    const fs::path root = fs::temp_directory_path() / ("brind-launch-bench-" + std::to_string(count));
    const fs::path apps = root / "applications";
    if (fs::exists(apps / "wanted.desktop")) return root;
    fs::create_directories(apps);
    for (int i = 0; i < count; ++i) {
        const std::string name = i + 1 == count ? "wanted" : "org.example.app" + std::to_string(i);
        std::ofstream(apps / (name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Example App " << i << "\nName[de]=Beispiel " << i
            << "\nComment=An application of the benchmark\nExec=/usr/bin/example-" << i
            << " --flag \"quoted arg\" %U\nIcon=example\nCategories=Utility;\n[Desktop Action New]\nName=New\n";
    }
    return root;
}

void BM_FindMenuEntry(benchmark::State& state) {
    const fs::path root = menu_folder(static_cast<int>(state.range(0)));
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    setenv("XDG_DATA_DIRS", root.c_str(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(brind::desktop::find_menu_entry("wanted"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindMenuEntry)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_ParseExecLine(benchmark::State& state) {
    std::string line = "/usr/bin/program";
    for (int i = 0; i < 100; ++i) line += " \"argument number " + std::to_string(i) + "\" --opt=%%" + std::to_string(i) + " %f";
    for (auto _ : state) benchmark::DoNotOptimize(brind::desktop::parse_exec_line(line));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseExecLine);

}  // namespace

BENCHMARK_MAIN();
