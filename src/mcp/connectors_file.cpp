#include "mcp/connectors_file.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace brind::mcp {

namespace bj = brind::json;

namespace {

// Names tried for the kept copy when another copy of the same millisecond exists.
constexpr std::uint64_t k_damaged_name_tries = 1000;

Result<Connector> parse_connector(const nlohmann::json& value) {
    auto rec = TRY(bj::RecordReader::open(value, "Connector"));
    Connector c;
    c.id = TRY(rec.required("id", bj::read_string));
    c.name = TRY(rec.required("name", bj::read_string));
    c.catalog = TRY(rec.required("catalog", bj::read_string));
    c.kind = TRY(rec.required("kind", bj::read_string));
    c.command = TRY(rec.or_default("command", bj::read_string, std::string()));
    c.args = TRY(rec.or_default("args", bj::read_string_list, std::vector<std::string>()));
    c.dir = TRY(rec.or_default("dir", bj::read_string, std::string()));
    c.url = TRY(rec.or_default("url", bj::read_string, std::string()));
    c.secret_env = TRY(rec.or_default("secretEnv", bj::read_string_list, std::vector<std::string>()));
    c.secret_header = TRY(rec.optional("secretHeader", bj::read_string));
    c.auth = TRY(rec.or_default("auth", bj::read_string, std::string()));
    c.enabled = TRY(rec.required("enabled", bj::read_bool));
    return c;
}

Result<std::vector<Connector>> read_connectors_file(const std::filesystem::path& path) {
    auto text = TRY(files::read_file(path));
    if (!text::is_valid_utf8(text)) return fail("the connectors file is not UTF-8");
    return parse_connectors(text);
}

// A file that is there but did not load is renamed aside before the first save, so the
// empty list it loaded as never replaces it. The new name never replaces another file.
Result<void> keep_damaged_connectors_aside(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (!ec && read_connectors_file(path)) return {};
    auto aside = state::keep_damaged_file_aside(path, k_damaged_name_tries);
    if (!aside)
        return fail(Error("the connectors file could not be read, and it could not be kept aside",
                          std::move(aside).error()));
    std::string line = "connectors.json could not be read; it was kept as " + aside->string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
}

}  // namespace

std::optional<std::filesystem::path> connectors_file_path(const DataDir& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "connectors.json";
}

std::mutex& connectors_file_lock() {
    static auto* m = new std::mutex;
    return *m;
}

Result<std::vector<Connector>> parse_connectors(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size() || text[i] != '[') return fail("the connectors file does not hold a list");
    auto value = TRY(bj::parse_strict(text));
    std::vector<Connector> list;
    for (const auto& element : value) list.push_back(TRY(parse_connector(element)));
    return list;
}

std::vector<Connector> load_connectors(const DataDir& data_dir) {
    auto path = connectors_file_path(data_dir);
    if (!path) return {};
    auto list = read_connectors_file(*path);
    return list ? std::move(*list) : std::vector<Connector>{};
}

nlohmann::ordered_json connector_json(const Connector& c) {
    nlohmann::ordered_json o;
    o["id"] = c.id;
    o["name"] = c.name;
    o["catalog"] = c.catalog;
    o["kind"] = c.kind;
    o["command"] = c.command;
    o["args"] = c.args;
    o["dir"] = c.dir;
    o["url"] = c.url;
    o["secretEnv"] = c.secret_env;
    o["secretHeader"] = c.secret_header ? nlohmann::ordered_json(*c.secret_header) : nlohmann::ordered_json();
    o["auth"] = c.auth;
    o["enabled"] = c.enabled;
    return o;
}

std::string connectors_file_text(const std::vector<Connector>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& c : list) array.push_back(connector_json(c));
    return bj::to_pretty(array);
}

Result<void> save_connectors_file(const DataDir& data_dir, const std::vector<Connector>& list) {
    auto path = connectors_file_path(data_dir);
    if (!path) return fail("the app's data folder is not ready yet");
    TRY(keep_damaged_connectors_aside(*path));
    return files::write_file_atomically(*path, connectors_file_text(list));
}

Connector default_connector() {
    Connector c;
    c.id = "rea";
    c.name = "REA (reverse engineering)";
    c.catalog = "rea";
    c.kind = "stdio";
    c.command = "npx";
    c.args = {"-y", "rea-agents@6.5.0", "mcp"};
    c.enabled = false;
    return c;
}

void seed_default_connectors(const DataDir& data_dir) {
    auto path = connectors_file_path(data_dir);
    if (!path) return;
    std::lock_guard lock(connectors_file_lock());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return;  // an existing file is never reseeded
    if (auto saved = save_connectors_file(data_dir, {default_connector()}); !saved) {
        std::string line = "could not seed default connectors: " + saved.error().long_form() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace brind::mcp
