// The browser pane's picture, timed: a pane of WIDTH x HEIGHT over a main window of the same
// size shows URL, and capture_pane_picture runs COUNT times after one warm-up. Prints the median
// and each wall time in milliseconds and the process's peak resident size (run under xvfb-run).
//   bench_pane_capture URL [COUNT] [WIDTH] [HEIGHT]
#include "commands/services.hpp"
#include "pane/view/capture.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "shell/shell.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    using namespace brind;
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_pane_capture URL [COUNT] [WIDTH] [HEIGHT]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 30;
    const int width = argc > 3 ? std::atoi(argv[3]) : 1920;
    const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
    char tmpl[] = "/tmp/brind-pane-bench-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);

    shell::Builder b;
    b.config.identifier = "com.tessevarn.brindlemarsh.panebench";
    b.config.product_name = "Brindlemarsh";
    b.config.version = "0.1.0";
    b.config.csp = shell::default_csp();
    b.config.windows.push_back(
        {.label = "main", .title = "bench", .url = "about:blank", .width = width, .height = height, .visible = true});
    b.non_unique = true;
    b.command_handler = [](shell::Invocation&&) { return false; };
    auto app = shell::build(std::move(b));
    if (!app) {
        std::fprintf(stderr, "bench_pane_capture: %s\n", app.error().long_form().c_str());
        return 1;
    }
    int status = 0;
    std::thread worker;
    (*app)->run([&](shell::App& a, shell::RunEvent event) {
        if (event != shell::RunEvent::ready) return;
        worker = std::thread([&] {
            pane::PaneEnv env{&a, data, std::make_shared<commands::CuLook>(), {}, {}};
            auto fail = [&](const std::string& why) {
                std::fprintf(stderr, "bench_pane_capture: %s\n", why.c_str());
                status = 1;
                a.exit(1);
            };
            if (auto opened = pane::open_pane_browser(env, url, 0, 0, width, height); !opened)
                return fail(opened.error().message());
            for (int i = 0; i < 600; ++i) {
                auto ready = pane::pane_evaluate(env, "document.readyState === 'complete' && innerWidth");
                if (ready && *ready == width) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (auto warm = pane::capture_pane_picture(env); !warm) return fail(warm.error().message());
            std::vector<double> ms;
            std::size_t bytes = 0;
            for (int i = 0; i < count; ++i) {
                auto start = std::chrono::steady_clock::now();
                auto picture = pane::capture_pane_picture(env);
                auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                if (!picture) return fail(picture.error().message());
                bytes = picture->size();
                ms.push_back(took);
            }
            std::vector<double> sorted = ms;
            std::sort(sorted.begin(), sorted.end());
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("median_ms %.1f\npeak_kib %ld\ndata_url_bytes %zu\ntimes_ms", sorted[sorted.size() / 2],
                        usage.ru_maxrss, bytes);
            for (double t : ms) std::printf(" %.1f", t);
            std::printf("\n");
            pane::close_pane_browser(env);
            a.exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return status;
}
