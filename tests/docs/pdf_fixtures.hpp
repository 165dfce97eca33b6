#pragma once
// Helpers of the PDF reading tests: the fixtures written at build time, runners that start
// the real PDF child (with and without pdftoppm on its PATH) or the program in its own PDF
// modes, scripted children, and the pictures the pages mode writes.

#include "docs/pdf_reader.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/raster.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>
#include <string>
#include <thread>

namespace brind::testing {

inline std::filesystem::path pdf_fixture(const std::string& name) {
    return std::filesystem::path(BRIND_PDF_FIXTURES) / name;
}

inline std::string pdf_fixture_bytes(const std::string& name) {
    auto bytes = files::read_file(pdf_fixture(name));
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : std::string();
}

// The child's own executable, brindlemarsh-pdf; `with_renderer` false hides pdftoppm.
inline docs::PdfChildRunner real_pdf_child(bool with_renderer = true) {
    docs::PdfChildRunner runner;
    runner.program = BRIND_PDF_CHILD;
    if (!with_renderer) runner.env.emplace_back("PATH", "/nonexistent");
    return runner;
}

// The program itself as the child, entered through its start function.
inline docs::PdfChildRunner program_pdf_child() {
    docs::PdfChildRunner runner;
    runner.program = BRIND_EXE;
    return runner;
}

// A shell script as the child: `body` runs under /bin/sh with the child's arguments.
inline docs::PdfChildRunner scripted_pdf_child(const TempDir& dir, const std::string& body) {
    static std::atomic<int> counter{0};
    const auto path = dir.path() / ("child-" + std::to_string(counter++) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    docs::PdfChildRunner runner;
    runner.program = path.string();
    return runner;
}

// The real program behind a script that notes each child's process id (its group's id too)
// in `pids` before it becomes the child.
inline docs::PdfChildRunner noted_pdf_child(const TempDir& dir, const std::filesystem::path& pids,
                                            bool with_renderer = true) {
    docs::PdfChildRunner runner =
        scripted_pdf_child(dir, "echo $$ >> '" + pids.string() + "'\nexec '" + BRIND_PDF_CHILD + "' \"$@\"");
    if (!with_renderer) runner.env.emplace_back("PATH", "/nonexistent");
    return runner;
}

// Whether any process still belongs to process group `pgid` (zombies waiting for their
// reaper count as gone); waits up to 10 s for the group to empty.
inline bool group_empties(pid_t pgid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto r = process::run({.argv = {"pgrep", "-g", std::to_string(pgid), "-r", "R,S,D,T,t"}},
                              std::chrono::seconds(10), nullptr);
        if (r && r->out.empty()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// fn(0) ... fn(n - 1), three at a time (each starts a child), results in order.
template <typename T>
std::vector<T> run_side_by_side(std::size_t n, const std::function<T(std::size_t)>& fn) {
    std::vector<T> out;
    for (std::size_t at = 0; at < n; at += 3) {
        std::vector<std::future<T>> batch;
        for (std::size_t i = at; i < std::min(n, at + 3); ++i)
            batch.push_back(std::async(std::launch::async, fn, i));
        for (auto& f : batch)
            out.push_back(f.get());
    }
    return out;
}

inline raster::Image read_jpeg(const std::string& path) {
    auto bytes = files::read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    if (!bytes) return {};
    auto image = raster::decode(*bytes);
    EXPECT_TRUE(image.has_value()) << path;
    return image ? raster::convert(*image, raster::Layout::rgb) : raster::Image{};
}

}  // namespace brind::testing
