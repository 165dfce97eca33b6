#pragma once
// The engines' result pages loaded by a Chromium-family browser started headless: the browser
// prints the document after the page's scripts ran, and the print goes through the same parsers
// and query-word filter as the pages fetched over plain HTTP. A real browser gets past pages
// that answer plain clients with an empty or script-only page.
//
// One process-wide lock keeps a single hidden browser at a time, so two never share the
// profile. The profile is a 0700 folder of ours in the user's cache folder.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/programs/output_pump.hpp"

namespace brind::search {

inline constexpr std::string_view k_no_browser = "no browser on this PC";
inline constexpr std::string_view k_browser_too_long = "the hidden browser took too long";
inline constexpr std::string_view k_browser_profile_name = "websearch-profile";
inline constexpr std::chrono::seconds k_browser_limit{15};
inline constexpr std::chrono::milliseconds k_browser_poll{100};
inline constexpr std::chrono::milliseconds k_search_lock_slice{100};

struct HiddenBrowserOptions {
    // The user's cache folder for this program; the profile is a folder in it.
    std::filesystem::path cache_folder;
    // Where the fixed browser paths are looked up ("/" outside tests).
    std::filesystem::path browser_root = "/";
    std::chrono::milliseconds browser_limit = k_browser_limit;
    std::chrono::milliseconds pump_grace = tools::k_pump_grace;
};

// {"engine": "{name} (hidden browser)", "ok", "query", "results"}, or the failure texts of
// the engines joined by "; " ("no browser on this PC" and "cancelled" alone).
Result<nlohmann::json> search_html_pages(const std::string& query, unsigned max, const runtime::CancelToken& stop,
                                         const HiddenBrowserOptions& options);

// The browser's argument vector for one page.
std::vector<std::string> hidden_browser_arguments(const std::filesystem::path& browser,
                                                  const std::filesystem::path& profile, const std::string& address);

}  // namespace brind::search
