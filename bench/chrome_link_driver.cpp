// One headless Chromium with the product's extension and one loopback page at 1920x1080:
// 100 rounds of `text` through the application, socket, host and extension beside the same
// read by the DevTools protocol's Runtime.evaluate over the pipe, then `screenshot` beside
// Page.captureScreenshot (JPEG). Prints the median, 95th percentile and mean of each, in ms,
// then a RESULT line per job (ratio: our median over the DevTools call's).
//
// The rounds start a second after the page has loaded, and every series after 20 rounds that
// are not counted: reads in the first few hundred ms after a load wait on the browser's own
// work after it, for the pipe as for the link, which would fall on whichever series came first.
// Each screenshot round starts after an uncounted pause of 200 ms, as an agent's screenshots
// come seconds apart: a capture waits for the tab's next frames (one each 16.7 ms), and back
// to back each one rides the frame clock the one before left running, so that it lasts a whole
// number of frames from the last one's end. The pipe's answer is back within 0.1 ms and its
// next capture catches the clock at three frames (50 ms); the link's 130 KB answer takes some
// 2 ms to come back and misses it, at four (66.7 ms). Those back-to-back figures are printed
// too.
// Used by bench/compare_chrome_link.sh; needs Debian's chromium and, as root, the test user.
#include "chrome/chromium_pipe.hpp"
#include "chrome/extension_ids.hpp"
#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/registration.hpp"
#include "chrome/requests.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"
#include "pane/headless_fixture.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace chrome = brind::chrome;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int k_rounds = 100;
constexpr int k_warm_up_rounds = 20;
constexpr auto k_after_load = std::chrono::seconds(1);
constexpr auto k_screenshot_pause = std::chrono::milliseconds(200);

// The median, 95th percentile and mean of `round`, after the warm-up; `pause` goes before each
// round and is not counted.
json timings(const std::function<bool()>& round, std::chrono::milliseconds pause = {}) {
    for (int i = 0; i < k_warm_up_rounds; ++i)
        if (!round()) return {{"error", "a round failed"}};
    std::vector<double> ms;
    for (int i = 0; i < k_rounds; ++i) {
        std::this_thread::sleep_for(pause);
        const auto start = std::chrono::steady_clock::now();
        if (!round()) return {{"error", "a round failed"}};
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    return {{"median", ms[ms.size() / 2]}, {"p95", ms[(ms.size() * 95) / 100]}, {"mean", sum / static_cast<double>(ms.size())}};
}

json measure(const fs::path& scratch) {
    const fs::path home = scratch / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("APPIMAGE", BRIND_EXE, 1);
    fs::create_directories(home / ".config/chromium");
    chrome::register_chrome_host_at_startup();
    auto listener = chrome::serve_chrome_socket({brind::state::resolve_app_data_dir(), nullptr, chrome::built_in_extension_ids()});
    brind::testing::LocalHttpServer http;
    http.keep_alive(1000);
    std::string page = "<!doctype html><title>Bench</title>";
    for (int i = 0; i < 200; ++i) page += "<p>Paragraph " + std::to_string(i) + " of the benchmark page.</p>";
    http.server.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    http.start();
    json out;
    {
        brind::chrome_test::ChromiumPipe browser(brind::testing::test_user_chromium(scratch, home), home / ".config/chromium",
                                                 scratch / "extension", {"--window-size=1920,1080"});
        if (!brind::testing::eventually([] { return chrome::current_link().has_value(); }, 60s))
            return {{"error", "the extension never linked"}};
        brind::runtime::CancelFlag stop;
        const std::string url = "http://127.0.0.1:" + std::to_string(http.port) + "/";
        if (!chrome::ask_chrome_extension("bench", "open", {{"url", url}}, stop, false)) return {{"error", "open failed"}};
        const auto target = browser.page_with(url);
        if (!target) return {{"error", "no page target"}};
        const std::string session = browser.attach((*target)["targetId"]);
        std::this_thread::sleep_for(k_after_load);
        out["text_extension"] = timings([&] { return chrome::ask_chrome_extension("bench", "text", json::object(), stop, false).has_value(); });
        out["text_devtools"] = timings([&] { return browser.evaluate(session, "document.body.innerText").is_string(); });
        const auto our_shot = [&] {
            return chrome::ask_chrome_extension("bench", "screenshot", {{"jpeg", true}}, stop, false).has_value();
        };
        const auto their_shot = [&] {
            return browser.call("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}}, session).contains("data");
        };
        out["screenshot_extension"] = timings(our_shot, k_screenshot_pause);
        out["screenshot_devtools"] = timings(their_shot, k_screenshot_pause);
        out["screenshot_extension_back_to_back"] = timings(our_shot);
        out["screenshot_devtools_back_to_back"] = timings(their_shot);
    }
    listener->stop();
    return out;
}

}  // namespace

int main() {
    if (const auto missing = brind::testing::chromium_missing(); !missing.empty()) {
        std::fprintf(stderr, "compare_chrome_link: %s\n", missing.c_str());
        return 1;
    }
    const fs::path scratch = fs::temp_directory_path() / ("brind-chrome-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "home");
    fs::copy(BRIND_EXTENSION_DIR, scratch / "extension", fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) brind::testing::give_to_test_user(entry.path());
    brind::testing::give_to_test_user(scratch);
    const auto text = brind::testing::run_as_test_user([&] { return measure(scratch).dump(); });
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (!text) {
        std::fprintf(stderr, "compare_chrome_link: the measuring child did not finish\n");
        return 1;
    }
    const json r = json::parse(*text);
    if (r.contains("error")) {
        std::fprintf(stderr, "compare_chrome_link: %s\n", r["error"].get<std::string>().c_str());
        return 1;
    }
    std::printf("%-34s %10s %10s %10s\n", "100 rounds, ms", "median", "p95", "mean");
    for (const char* key : {"text_extension", "text_devtools", "screenshot_extension", "screenshot_devtools",
                            "screenshot_extension_back_to_back", "screenshot_devtools_back_to_back"})
        std::printf("%-34s %10.2f %10.2f %10.2f\n", key, r[key]["median"].get<double>(), r[key]["p95"].get<double>(),
                    r[key]["mean"].get<double>());
    // One line per job for bench/compare_all.sh: the medians and ours over the DevTools call's.
    for (const auto& [job, ours, peer, call] :
         {std::tuple{"text", "text_extension", "text_devtools", "Runtime.evaluate"},
          std::tuple{"screenshot", "screenshot_extension", "screenshot_devtools", "Page.captureScreenshot"}}) {
        const double o = r[ours]["median"].get<double>(), p = r[peer]["median"].get<double>();
        std::printf("RESULT|Chrome link: %s, median of 100|DevTools %s %.2f ms|%.2f ms|%.2fx\n", job, call, p, o,
                    p > 0 ? o / p : 0.0);
    }
    return 0;
}
