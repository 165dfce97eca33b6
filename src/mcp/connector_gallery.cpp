#include "mcp/connector_gallery.hpp"

#include <algorithm>

namespace brind::mcp {
namespace {

// The services' own published MCP endpoints.
constexpr std::array<HostedConnector, 14> k_hosted{{
    {"notion", "Notion", "Search, read and update your Notion pages and databases.", "https://mcp.notion.com/mcp"},
    {"supabase", "Supabase", "Your Supabase projects: tables, SQL, migrations, logs and settings.",
     "https://mcp.supabase.com/mcp"},
    {"vercel", "Vercel", "Your Vercel projects and deployments: deploy, read build logs, check domains.",
     "https://mcp.vercel.com"},
    {"netlify", "Netlify", "Create sites and deploy your projects to Netlify.", "https://netlify-mcp.netlify.app/mcp"},
    {"canva", "Canva", "Find, create and export your Canva designs.", "https://mcp.canva.com/mcp"},
    {"linear", "Linear", "Issues, projects and comments in your Linear workspace.", "https://mcp.linear.app/mcp"},
    {"stripe", "Stripe", "Customers, payments, products and payment links on your Stripe account.",
     "https://mcp.stripe.com"},
    {"webflow", "Webflow", "Your Webflow sites: pages, CMS collections and publishing.", "https://mcp.webflow.com/mcp"},
    {"wix", "Wix", "Your Wix sites: pages, store, bookings and site settings.", "https://mcp.wix.com/mcp"},
    {"atlassian", "Jira & Confluence", "Jira issues and Confluence pages on your Atlassian site.",
     "https://mcp.atlassian.com/v1/mcp"},
    {"clickup", "ClickUp", "Tasks, lists and docs in your ClickUp workspace.", "https://mcp.clickup.com/mcp"},
    {"monday", "monday.com", "Boards, items and updates on your monday.com account.", "https://mcp.monday.com/mcp"},
    {"sentry", "Sentry", "Errors and issues from your apps, to find and fix what broke.", "https://mcp.sentry.dev/mcp"},
    {"zapier", "Zapier", "Run the actions you set up in Zapier across thousands of apps.",
     "https://mcp.zapier.com/api/mcp/mcp"},
}};

ConnectorField field(std::string key, std::string label, bool secret, bool required, std::string placeholder = {},
                     std::string help = {}) {
    return {std::move(key), std::move(label), secret, required, std::move(placeholder), std::move(help)};
}

ConnectorCatalogEntry entry(std::string id, std::string name, std::string summary, std::string setup_url = {},
                            bool needs_node = false, std::vector<ConnectorField> fields = {}) {
    return {std::move(id), std::move(name), std::move(summary), std::move(setup_url), needs_node, false,
            std::move(fields)};
}

std::vector<ConnectorField> supabase_fields() {
    return {
        field("project_ref", "Project reference (optional)", false, false, "abcdefghijklmnopqrst",
              "Limits the AI to one project. Find it in the project's URL or Settings \u2192 General."),
        field("read_only", "Read-only (optional)", false, false, "no",
              "Empty or \"no\": the AI can read and change your database. \"yes\": it can only read."),
    };
}

ConnectorCatalogEntry router_entry() {
    const std::string router(k_router_id);
    return entry(router, router,
                 "Web search, page reads and 4,000+ paid web APIs by the call: SEO, backlinks, enrichment, ads, "
                 "social, scraping. Pay per call, billed to the team's prepaid balance.",
                 {}, false,
                 {field("token", router + " team token", true, true, router + "_...",
                        "Sign in on the router's site -> copy the team token. Every call bills that team's "
                        "prepaid balance, and a routed call can fall through to several vendors, so have the "
                        "AI check `balance` before a big job.")});
}

std::vector<ConnectorField> custom_command_fields() {
    return {
        field("name", "Name", false, true, "My server"),
        field("command", "Command", false, true, "npx -y @scope/some-mcp-server",
              "The command that starts the server. A relative path like ./server needs the Folder field below, "
              "or use its full path."),
        field("dir", "Folder (optional)", false, false, "/home/me/my-mcp-server",
              "The folder the command runs in. Required when the command is a relative path - the downloaded "
              "server's own folder."),
        field("env_name", "Secret's variable name (optional)", false, false, "API_KEY",
              "When the server reads a key from an environment variable."),
        field("env_value", "Secret value (optional)", true, false),
    };
}

std::vector<ConnectorField> custom_url_fields() {
    return {
        field("name", "Name", false, true, "My server"),
        field("url", "Server address", false, true, "https://example.com/mcp"),
        field("token", "Bearer token (optional)", true, false, {}, "Sent as Authorization: Bearer <token>."),
    };
}

std::vector<ConnectorCatalogEntry> other_entries() {
    std::vector<ConnectorCatalogEntry> out;
    out.push_back(router_entry());
    out.push_back(entry("github", "GitHub",
                        "Repositories, issues, pull requests and code search on your GitHub account.",
                        "https://github.com/settings/personal-access-tokens/new", false,
                        {field("token", "Personal access token", true, true, "github_pat_\u2026",
                               "GitHub \u2192 Settings \u2192 Developer settings \u2192 Personal access tokens. Give "
                               "it only the repositories and permissions you want the AI to use.")}));
    out.push_back(entry("context7", "Context7 docs",
                        "Up-to-date documentation for thousands of libraries, so code uses current APIs. Free, no "
                        "account."));
    out.push_back(entry("figma", "Figma",
                        "Read your selected Figma frames - layout, components and variables - to build them in code.",
                        "https://help.figma.com/hc/en-us/articles/32132100833559"));
    out.push_back(entry("roblox-studio", "Roblox Studio",
                        "Build in your open Roblox places - scripts, parts and the explorer. In Studio: Assistant > "
                        "Manage MCP Servers > enable Studio as an MCP server, then add this.",
                        "https://create.roblox.com/docs/studio/mcp"));
    out.push_back(entry("rea", "REA (reverse engineering)",
                        "Look inside apps and files you own or may examine - .exe, Electron, .NET, APK, web pages - "
                        "to explain how they work. Decompiling needs Ghidra, Android needs JADX. Free, no account. "
                        "Adds 28 tools to every chat while on - switch it off when you are done.",
                        "https://www.npmjs.com/package/rea-agents", true));
    out.push_back(entry("browse", "Browse (your Chrome)",
                        "Lets the AI use your own Chrome, Edge or Brave - your tabs and sign-ins - to open pages, "
                        "click, fill in forms and take screenshots, in tabs of its own. Add the free browse extension "
                        "first. It acts as you on sites you are signed in to, and hands the tab back to you for logins "
                        "and payments. Free, no account.",
                        "https://www.npmjs.com/package/@opencode/browse", true));
    out.push_back(entry("custom-command", "Custom (command)",
                        "Any MCP server started by a command on this computer. Only add servers you trust - they run "
                        "on your computer.",
                        {}, false, custom_command_fields()));
    out.push_back(entry("custom-url", "Custom (web address)", "Any hosted MCP server reached by its address.", {},
                        false, custom_url_fields()));
    return out;
}

}  // namespace

const std::array<HostedConnector, 14>& hosted_connectors() { return k_hosted; }

std::optional<HostedConnector> hosted_connector(std::string_view id) {
    auto it = std::find_if(k_hosted.begin(), k_hosted.end(), [&](const HostedConnector& h) { return h.id == id; });
    if (it == k_hosted.end()) return std::nullopt;
    return *it;
}

std::vector<ConnectorCatalogEntry> build_connector_catalogue() {
    std::vector<ConnectorCatalogEntry> out;
    for (const auto& hosted : k_hosted) {
        ConnectorCatalogEntry e{std::string(hosted.id), std::string(hosted.name), std::string(hosted.summary)};
        e.sign_in = true;
        if (hosted.id == "supabase") e.fields = supabase_fields();
        out.push_back(std::move(e));
    }
    for (auto& e : other_entries()) out.push_back(std::move(e));
    return out;
}

nlohmann::ordered_json connector_catalogue_json() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : build_connector_catalogue()) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::array();
        for (const auto& f : e.fields)
            fields.push_back({{"key", f.key},
                              {"label", f.label},
                              {"secret", f.secret},
                              {"required", f.required},
                              {"placeholder", f.placeholder},
                              {"help", f.help}});
        out.push_back({{"id", e.id},
                       {"name", e.name},
                       {"summary", e.summary},
                       {"setupUrl", e.setup_url},
                       {"needsNode", e.needs_node},
                       {"signIn", e.sign_in},
                       {"fields", std::move(fields)}});
    }
    return out;
}

nlohmann::ordered_json chat_connector_ids_json() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto id : k_chat_connector_ids) out.push_back(std::string(id));
    return out;
}

}  // namespace brind::mcp
