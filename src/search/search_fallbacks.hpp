#pragma once
// The providers that web_search falls back on: the hosted Exa endpoint first, and after the
// engines over HTTP the hidden browser and the node search script, each with the folder of
// ours it keeps its files in.

#include <filesystem>
#include <optional>

#include "search/hidden_browser_search.hpp"
#include "search/node_search.hpp"
#include "search/search_exa.hpp"
#include "search/web_search.hpp"

namespace brind::search {

struct SearchFallbackOptions {
    ExaOptions exa;
    HiddenBrowserOptions browser;
    std::optional<NodeSearchOptions> node;  // none: no node search
};

// The options of the program: the browser profile in `cache_folder` (the user's cache folder
// for this program), the node scripts in a folder of `data_folder` (none: no node search).
SearchFallbackOptions search_fallback_options(const std::filesystem::path& cache_folder,
                                              const std::optional<std::filesystem::path>& data_folder);

// Fills the exa, hidden_browser, find_node_package and node_search members.
void fill_search_fallbacks(SearchProviders& providers, const SearchFallbackOptions& options);

}  // namespace brind::search
