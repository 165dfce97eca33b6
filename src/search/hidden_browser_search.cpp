#include "search/hidden_browser_search.hpp"

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/programs/browser_discovery.hpp"
#include "search/engines.hpp"
#include "search/private_folder.hpp"
#include "search/result_parsers.hpp"
#include "search/search_hosts.hpp"
#include "search/web_search.hpp"

#include <mutex>
#include <vector>

namespace brind::search {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_browser_items = 10;

struct BrowserEngine {
    std::string_view name;
    std::string address;
    bool duckduckgo;
};

std::vector<BrowserEngine> browser_engines(const std::string& query) {
    const SearchHosts hosts = search_hosts();
    return {
        {k_engine_bing, hosts.bing + "/search?" + form_encode({{"q", query}, {"setlang", "en"}}), false},
        {k_engine_duckduckgo, hosts.duckduckgo + "/html/?" + form_encode({{"q", query}}), true},
    };
}

std::timed_mutex& search_lock() {
    static auto* lock = new std::timed_mutex;  // immortal, like the other process tables
    return *lock;
}

// Waits for the lock in short slices, so a stopped run leaves the queue at once.
std::unique_lock<std::timed_mutex> take_search_lock(const runtime::CancelToken& stop) {
    std::unique_lock lock(search_lock(), std::defer_lock);
    while (!lock.try_lock_for(k_search_lock_slice))
        if (stop_raised(stop)) break;
    return lock;
}

// One engine's page through the browser: the printed document, or the failure text.
std::expected<std::string, std::string> dump_page(const fs::path& browser, const fs::path& profile,
                                                  const std::string& address, const runtime::CancelToken& stop,
                                                  const HiddenBrowserOptions& options) {
    process::SpawnOptions spawn;
    spawn.argv = hidden_browser_arguments(browser, profile, address);
    spawn.in = process::SpawnOptions::Stdio::null;
    spawn.out = process::SpawnOptions::Stdio::pipe;
    spawn.err = process::SpawnOptions::Stdio::null;
    auto started = process::spawn(std::move(spawn));
    if (!started) return std::unexpected(std::string("start the hidden browser"));
    auto& child = **started;
    auto out = child.take_stdout();
    if (!out) {
        process::kill_process_group(child);
        return std::unexpected(std::string("browser output"));
    }
    auto pump = tools::start_output_pump(std::move(out));

    const auto& clock = runtime::clock();
    const auto deadline = clock.mono() + options.browser_limit;
    for (;;) {
        if (stop_raised(stop) || clock.mono() >= deadline) {
            process::kill_process_group(child);
            return std::unexpected(std::string(stop_raised(stop) ? http::k_cancelled : k_browser_too_long));
        }
        auto status = child.try_wait();
        if (status && *status) break;  // a failed question counts as not yet
        clock.sleep_for(k_browser_poll, stop.get());
    }
    pump->wait_done(options.pump_grace);
    return text::lossy_utf8(pump->bytes());
}

}  // namespace

std::vector<std::string> hidden_browser_arguments(const fs::path& browser, const fs::path& profile,
                                                  const std::string& address) {
    std::vector<std::string> args = tools::headless_browser_arguments(browser, profile);
    args.insert(args.end(),
                {"--user-agent=" + std::string(k_desktop_user_agent), "--virtual-time-budget=5000", "--dump-dom", address});
    return args;
}

Result<nlohmann::json> search_html_pages(const std::string& query, unsigned max, const runtime::CancelToken& stop,
                                         const HiddenBrowserOptions& options) {
    const auto browser = tools::find_chromium_browser(options.browser_root);
    if (!browser) return fail(std::string(k_no_browser));
    auto lock = take_search_lock(stop);
    if (!lock.owns_lock()) return fail(std::string(http::k_cancelled));

    const fs::path profile = options.cache_folder / k_browser_profile_name;
    std::vector<std::string> failures;
    for (const auto& engine : browser_engines(query)) {
        if (stop_raised(stop)) return fail(std::string(http::k_cancelled));
        auto made = make_private_folder(options.cache_folder);
        if (made) made = make_private_folder(profile);
        if (!made) {
            failures.push_back(made.error().message());
            continue;
        }
        auto page = dump_page(*browser, profile, engine.address, stop, options);
        if (!page) {
            failures.push_back(std::move(page.error()));
            continue;
        }
        const auto items = engine.duckduckgo ? parse_duckduckgo_results(*page, k_browser_items)
                                             : parse_bing_results(*page, k_browser_items);
        nlohmann::json kept = shape_search_results(items, query, max);
        if (!kept.empty())
            return nlohmann::json{{"engine", std::string(engine.name) + " (hidden browser)"},
                                  {"ok", true},
                                  {"query", query},
                                  {"results", std::move(kept)}};
        failures.push_back(std::string(engine.name) + " in the browser returned nothing about this query");
    }
    return fail(text::join(failures, "; "));
}

}  // namespace brind::search
