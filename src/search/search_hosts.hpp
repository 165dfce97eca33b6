#pragma once
// The outside hosts and domains the search module talks to, in one table. Tests point them
// at servers of their own on the loopback address.

#include <string>

namespace brind::search {

struct SearchHosts {
    // Scheme and authority of each service, without a trailing slash.
    std::string bing = "https://www.bing.com";
    std::string duckduckgo = "https://html.duckduckgo.com";
    std::string hosted_backend = "https://api.brindlemarsh.app";
    // The hosted MCP endpoint that offers Exa's web search.
    std::string exa = "https://mcp.exa.ai";
    // Bing's registered domain: links of "{domain}/ck/" are its tracking links.
    std::string bing_tracking_domain = "bing.com";
};

// A copy of the table in force.
SearchHosts search_hosts();
// Replaces the table (tests only); the default table comes back with SearchHosts{}.
void set_search_hosts_for_tests(SearchHosts hosts);

}  // namespace brind::search
