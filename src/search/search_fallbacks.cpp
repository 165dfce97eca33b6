#include "search/search_fallbacks.hpp"

#include <system_error>

namespace brind::search {

SearchFallbackOptions search_fallback_options(const std::filesystem::path& cache_folder,
                                              const std::optional<std::filesystem::path>& data_folder) {
    SearchFallbackOptions options;
    options.browser.cache_folder = cache_folder;
    if (data_folder) {
        options.node.emplace();
        options.node->script_folder = *data_folder / k_node_search_folder_name;
    }
    return options;
}

void fill_search_fallbacks(SearchProviders& providers, const SearchFallbackOptions& options) {
    providers.exa = [exa = options.exa](const std::string& query, unsigned max, const StopFlag& stop) {
        return search_exa(query, max, stop, exa);
    };
    providers.hidden_browser = [browser = options.browser](const std::string& query, unsigned max,
                                                           const StopFlag& stop) {
        return search_html_pages(query, max, stop, browser);
    };
    if (!options.node) return;
    providers.find_node_package = [] { return find_pi_web_access_package(); };
    providers.node_search = [node = *options.node](const std::filesystem::path& package, const std::string& query,
                                                   unsigned max, const StopFlag& stop) -> Result<nlohmann::json> {
        // The package may have gone since it was found.
        std::error_code ec;
        if (!std::filesystem::is_directory(package, ec)) return fail("the search package is gone");
        return search_node_package(package, query, max, stop, node);
    };
}

}  // namespace brind::search
