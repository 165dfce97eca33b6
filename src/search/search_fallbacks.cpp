#include "search/search_fallbacks.hpp"

#include "search/hidden_browser_search.hpp"
#include "search/node_search.hpp"
#include "search/search_exa.hpp"

#include <system_error>

namespace brind::search {

void fill_search_fallbacks(SearchProviders& providers, const SearchFallbackFolders& folders) {
    providers.exa = [](const std::string& query, unsigned max, const StopFlag& stop) {
        return search_exa(query, max, stop);
    };
    HiddenBrowserOptions browser;
    browser.cache_folder = folders.cache_folder;
    providers.hidden_browser = [browser](const std::string& query, unsigned max, const StopFlag& stop) {
        return search_html_pages(query, max, stop, browser);
    };
    if (!folders.data_folder) return;
    providers.find_node_package = [] { return find_pi_web_access_package(); };
    NodeSearchOptions node;
    node.script_folder = *folders.data_folder / k_node_search_folder_name;
    providers.node_search = [node](const std::filesystem::path& package, const std::string& query, unsigned max,
                                   const StopFlag& stop) -> Result<nlohmann::json> {
        // The package may have gone since it was found.
        std::error_code ec;
        if (!std::filesystem::is_directory(package, ec)) return fail("the search package is gone");
        return search_node_package(package, query, max, stop, node);
    };
}

}  // namespace brind::search
