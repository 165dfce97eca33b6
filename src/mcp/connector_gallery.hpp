#pragma once
// The gallery of ready-made connectors the page offers for adding: fixed data, built afresh
// on every call. Adding one from its filled-in form is connector_listing.hpp.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::mcp {

// One input of an entry's form.
struct ConnectorField {
    std::string key;    // the name its value is handed to connectors_add under
    std::string label;  // also the subject of "{label} is required"
    bool secret = false;  // kept in the credential store, masked by the page
    bool required = false;
    std::string placeholder;
    std::string help;
};

struct ConnectorCatalogEntry {
    std::string id;  // the new connector's catalog, and the base of its id (but for the custom entries)
    std::string name;
    std::string summary;
    std::string setup_url;  // empty for none
    bool needs_node = false;  // started through npx
    bool sign_in = false;     // signs in with OAuth through the browser
    std::vector<ConnectorField> fields;
};

// A hosted service that signs in through the browser, with its MCP endpoint.
struct HostedConnector {
    std::string_view id;
    std::string_view name;
    std::string_view summary;
    std::string_view url;
};

// The pay-per-call API router's gallery id and name; it cannot be added in this build.
inline constexpr std::string_view k_router_id = "router";

// The gallery ids whose connectors' read-only tools the Chat side may use, in the order
// connectors_for_chat answers them.
inline constexpr std::array<std::string_view, 7> k_chat_connector_ids{"notion",  "atlassian", "linear", "clickup",
                                                                      "monday",  "github",    "context7"};

// The 14 hosted services, in gallery order.
const std::array<HostedConnector, 14>& hosted_connectors();
// The hosted row with exactly this id.
std::optional<HostedConnector> hosted_connector(std::string_view id);

// The 23 entries: the hosted services, then the router, GitHub, Context7, Figma, Roblox
// Studio, REA, Browse and the two custom entries.
std::vector<ConnectorCatalogEntry> build_connector_catalogue();

// The answer of connectors_catalog: one object per entry with the keys id, name, summary,
// setupUrl, needsNode, signIn, fields (each key, label, secret, required, placeholder, help).
nlohmann::ordered_json connector_catalogue_json();
// The answer of connectors_for_chat.
nlohmann::ordered_json chat_connector_ids_json();

}  // namespace brind::mcp
