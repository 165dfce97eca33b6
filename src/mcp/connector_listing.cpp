#include "mcp/connector_listing.hpp"

#include "mcp/address_rules.hpp"
#include "mcp/connector_gallery.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/connector_sign_in.hpp"
#include "mcp/live_servers.hpp"
#include "mcp/transport.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "state/credentials.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <utility>

namespace brind::mcp {
namespace {

using Value = nlohmann::ordered_json;

// The most characters of a custom connector's slug its id takes.
constexpr std::size_t k_custom_id_chars = 20;

std::string secret_entry(std::string_view id, std::string_view name) {
    return "connector." + std::string(id) + "." + std::string(name);
}

// The form's value of `key`, trimmed; empty when missing or not text.
std::string form_value(const nlohmann::json& values, std::string_view key) {
    if (!values.is_object()) return {};
    auto it = values.find(key);
    if (it == values.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

bool secret_stored(std::string_view id, std::string_view name) {
    auto read = state::read_secret_entry(secret_entry(id, name));
    return read && read->has_value();
}

bool has_secrets(const Connector& c, bool signed_in) {
    for (const auto& name : c.secret_env)
        if (!secret_stored(c.id, name)) return false;
    if (c.secret_header && !secret_stored(c.id, *c.secret_header)) return false;
    return c.auth == "oauth" ? signed_in : true;
}

Value list_entry(const Connector& c, const LiveServerHandle& live) {
    Value entry = connector_json(c);
    Value tools = Value::array();
    if (live) {
        std::lock_guard lock(live->mutex);
        entry["state"] = live->state;
        entry["error"] = live->error ? Value(*live->error) : Value();
        for (const auto& tool : live->tools) tools.push_back(tool.server_name);
    } else {
        entry["state"] = c.enabled ? std::string(k_state_starting) : std::string("off");
        entry["error"] = nullptr;
    }
    entry["tools"] = std::move(tools);
    const bool signed_in = c.auth == "oauth" && load_connector_sign_in(c.id).has_value();
    entry["hasSecrets"] = has_secrets(c, signed_in);
    entry["signedIn"] = signed_in;
    return entry;
}

// ---- adding ----

using Secrets = std::vector<std::pair<std::string, std::string>>;

std::string id_base(const ConnectorCatalogEntry& entry, const nlohmann::json& values) {
    if (entry.id != "custom-command" && entry.id != "custom-url") return entry.id;
    std::string base(text::take_chars(slugify_name(form_value(values, "name")), k_custom_id_chars));
    while (base.ends_with('-')) base.pop_back();
    return base.empty() ? "connector" : base;
}

std::string unique_id(const std::vector<Connector>& list, const std::string& base) {
    auto taken = [&](const std::string& id) {
        return std::any_of(list.begin(), list.end(), [&](const Connector& c) { return c.id == id; });
    };
    std::string id = base;
    for (std::uint64_t n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
    return id;
}

bool is_yes(std::string_view value) {
    const std::string v = text::ascii_lower(text::trim(value));
    return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Result<std::string> hosted_address(const HostedConnector& row, const nlohmann::json& values) {
    auto parsed = url::parse(row.url);
    if (!parsed) return fail("the connector's address cannot be read");
    std::string address(parsed->href());
    if (row.id != "supabase") return address;
    FormPairs query;
    if (is_yes(form_value(values, "read_only"))) query.emplace_back("read_only", "true");
    const std::string project = form_value(values, "project_ref");
    if (!project.empty()) {
        if (!std::all_of(project.begin(), project.end(), ascii_alnum))
            return fail("the project reference is letters and digits only");
        query.emplace_back("project_ref", project);
    }
    if (!query.empty()) address += "?" + form_encode(query);
    return address;
}

Result<void> complete_custom_command(Connector& c, const nlohmann::json& values, Secrets& secrets) {
    auto words = split_command_words(form_value(values, "command"));
    if (words.empty()) return fail("the command is empty");
    c.command = words.front();
    c.args.assign(words.begin() + 1, words.end());
    apply_roblox_launcher(c);
    c.dir = form_value(values, "dir");
    std::error_code ec;
    if (!c.dir.empty() && !std::filesystem::is_directory(c.dir, ec))
        return fail("the folder " + c.dir + " does not exist");
    if (c.dir.empty())
        if (auto relative = relative_program_path(c))
            return fail(*relative +
                        " is a relative path - give the server's folder in the Folder field, or use its full path");
    const std::string variable = form_value(values, "env_name");
    if (variable.empty()) return {};
    if (!std::all_of(variable.begin(), variable.end(), [](char ch) { return ascii_alnum(ch) || ch == '_'; }))
        return fail("a variable name is letters, digits and underscores");
    // The sign-in record lives under "connector.{id}.oauth": a secret of that name would overwrite it.
    if (variable == "oauth") return fail(std::string(k_reserved_secret_name));
    c.secret_env = {variable};
    secrets.emplace_back(variable, form_value(values, "env_value"));
    return {};
}

void take_token(Connector& c, const nlohmann::json& values, Secrets& secrets) {
    const std::string token = form_value(values, "token");
    if (token.empty()) return;
    c.secret_header = "token";
    secrets.emplace_back("token", token);
}

// Fills in the record by entry; the secrets it names join `secrets`.
Result<void> complete_record(const ConnectorCatalogEntry& entry, const nlohmann::json& values, Connector& c,
                             Secrets& secrets) {
    if (auto row = hosted_connector(entry.id)) {
        c.kind = "http";
        c.command.clear();
        c.url = TRY(hosted_address(*row, values));
        c.auth = "oauth";
        return {};
    }
    const std::string& id = entry.id;
    if (id == "github") {
        c.kind = "http";
        c.command.clear();
        c.url = "https://api.githubcopilot.com/mcp/";
        c.secret_header = "token";
        secrets.emplace_back("token", form_value(values, "token"));
    } else if (id == "context7") {
        c.kind = "http";
        c.command.clear();
        c.url = "https://mcp.context7.com/mcp";
    } else if (id == "figma") {
        c.kind = "http";
        c.command.clear();
        c.url = "http://127.0.0.1:3845/mcp";  // the Figma desktop app's own server on this computer
    } else if (id == "rea") {
        c.args = {"-y", "rea-agents@6.5.0", "mcp"};
    } else if (id == "browse") {
        c.args = {"-y", "@opencode/browse@0.1.0", "mcp"};
    } else if (id == "roblox-studio") {
        auto launcher = roblox_mcp_launcher();
        if (!launcher)
            return fail(
                "Roblox Studio's MCP server is not switched on yet (Studio provides %LOCALAPPDATA%\\Roblox\\mcp.bat "
                "when it is, and it is not there). In Roblox Studio: open Assistant, click the three dots, choose "
                "Manage MCP Servers, turn on \"Enable Studio as MCP server\", and leave Studio open. Then add Roblox "
                "Studio here again.");
        c.command = "cmd.exe";
        c.args = {"/c", *launcher};
    } else if (id == "custom-command") {
        c.name = form_value(values, "name");
        TRY(complete_custom_command(c, values, secrets));
    } else if (id == "custom-url") {
        c.name = form_value(values, "name");
        c.kind = "http";
        c.command.clear();
        const std::string address = form_value(values, "url");
        // Parsed, not compared as text: "http://localhost:x@evil.example/" is not this computer.
        if (!address.starts_with("https://") && !(address.starts_with("http://") && is_loopback_http_address(address)))
            return fail(std::string(k_plain_http_refused));
        c.url = address;
        take_token(c, values, secrets);
    }
    return {};
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const auto ch = text::decode_char(line, i);
        const std::string_view bytes = line.substr(i, ch.len);
        i += ch.len;
        if (bytes == "\"") {
            quoted = !quoted;
        } else if (!quoted && ch.valid && text::is_unicode_space(ch.value)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += bytes;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string slugify_name(std::string_view name) { return text::slugify_name(name); }

nlohmann::ordered_json list_connectors(const DataDir& data_dir) {
    std::unordered_map<std::string, LiveServerHandle> live;
    for (auto& [id, record] : list_live_connector_servers()) live.emplace(id, std::move(record));
    Value out = Value::array();
    for (const auto& c : load_connectors(data_dir)) {
        auto it = live.find(c.id);
        out.push_back(list_entry(c, it == live.end() ? nullptr : it->second));
    }
    return out;
}

Result<Connector> add_connector_record(const DataDir& data_dir, std::string_view catalog,
                                       const nlohmann::json& values) {
    const auto gallery = build_connector_catalogue();
    auto entry = std::find_if(gallery.begin(), gallery.end(), [&](const auto& e) { return e.id == catalog; });
    if (entry == gallery.end()) return fail("unknown connector type " + std::string(catalog));
    for (const auto& f : entry->fields)
        if (f.required && form_value(values, f.key).empty()) return fail(f.label + " is required");
    // FIXME: the router's hosted endpoint fills this once its address is settled.
    if (entry->id == k_router_id) return fail(std::string(k_not_in_this_build));

    Connector added;
    {
        std::lock_guard lock(connectors_file_lock());
        auto list = load_connectors(data_dir);
        added.id = unique_id(list, id_base(*entry, values));
        added.name = entry->name;
        added.catalog = entry->id;
        added.kind = "stdio";
        added.command = "npx";
        added.enabled = true;
        Secrets secrets;
        TRY(complete_record(*entry, values, added, secrets));
        for (const auto& [name, value] : secrets) {
            if (value.empty()) continue;
            if (auto saved = state::save_secret_to_keyring(secret_entry(added.id, name), value); !saved)
                return fail(saved.error().context(std::string(k_secret_not_saved) + saved.error().message()));
        }
        list.push_back(added);
        TRY(save_connectors_file(data_dir, list));
    }
    return added;
}

Result<Connector> add_connector_from_catalogue(const DataDir& data_dir, std::string_view catalog,
                                               const nlohmann::json& values) {
    Connector added = TRY(add_connector_record(data_dir, catalog, values));
    start_connector_server(added);
    return added;
}

}  // namespace brind::mcp
