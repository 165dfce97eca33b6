#pragma once
// The providers that web_search falls back on: the hosted Exa endpoint first, and after the
// engines over HTTP the hidden browser and the node search script, each with the folders of
// ours it keeps its files in.

#include <filesystem>
#include <optional>

#include "search/web_search.hpp"

namespace brind::search {

struct SearchFallbackFolders {
    // The user's cache folder for this program (the hidden browser's profile goes there).
    std::filesystem::path cache_folder;
    // The data folder (the node scripts' folder goes there); none: no node search.
    std::optional<std::filesystem::path> data_folder;
};

// Fills the exa, hidden_browser, find_node_package and node_search members.
void fill_search_fallbacks(SearchProviders& providers, const SearchFallbackFolders& folders);

}  // namespace brind::search
