#include "mcp/connectors_file.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>

namespace brind::mcp {
namespace {

struct DataDirCell {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
};
DataDirCell& data_dir_cell() {
    static auto* c = new DataDirCell;
    return *c;
}

Result<Connector> parse_connector(const nlohmann::json& value) {
    auto rec = TRY(json::RecordReader::open(value, "Connector"));
    Connector c;
    c.id = TRY(rec.required("id", json::read_string));
    c.name = TRY(rec.required("name", json::read_string));
    c.catalog = TRY(rec.required("catalog", json::read_string));
    c.kind = TRY(rec.required("kind", json::read_string));
    c.command = TRY(rec.or_default("command", json::read_string, std::string()));
    c.args = TRY(rec.or_default("args", json::read_string_list, std::vector<std::string>()));
    c.dir = TRY(rec.or_default("dir", json::read_string, std::string()));
    c.url = TRY(rec.or_default("url", json::read_string, std::string()));
    c.secret_env = TRY(rec.or_default("secretEnv", json::read_string_list, std::vector<std::string>()));
    c.secret_header = TRY(rec.optional("secretHeader", json::read_string));
    c.auth = TRY(rec.or_default("auth", json::read_string, std::string()));
    c.enabled = TRY(rec.required("enabled", json::read_bool));
    return c;
}

}  // namespace

void set_connectors_data_dir(const std::filesystem::path& dir) {
    auto& cell = data_dir_cell();
    std::lock_guard lock(cell.mutex);
    cell.dir = dir;
}

std::optional<std::filesystem::path> connectors_file_path() {
    auto& cell = data_dir_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.dir) return std::nullopt;
    return *cell.dir / "connectors.json";
}

std::mutex& connectors_file_lock() {
    static auto* m = new std::mutex;
    return *m;
}

Result<std::vector<Connector>> parse_connectors(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size() || text[i] != '[') return fail("the connectors file does not hold a list");
    auto value = TRY(json::parse_strict(text));
    std::vector<Connector> list;
    for (const auto& element : value) list.push_back(TRY(parse_connector(element)));
    return list;
}

std::vector<Connector> load_connectors() {
    auto path = connectors_file_path();
    if (!path) return {};
    auto text = files::read_file(*path);
    if (!text || !text::is_valid_utf8(*text)) return {};
    auto list = parse_connectors(*text);
    return list ? std::move(*list) : std::vector<Connector>{};
}

std::string connectors_file_text(const std::vector<Connector>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& c : list) {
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
        array.push_back(std::move(o));
    }
    return json::to_pretty(array);
}

Result<void> save_connectors_file(const std::vector<Connector>& list) {
    auto path = connectors_file_path();
    if (!path) return fail("the app's data folder is not ready yet");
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

void seed_default_connectors() {
    auto path = connectors_file_path();
    if (!path) return;
    std::lock_guard lock(connectors_file_lock());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return;  // an existing file is never reseeded
    if (auto saved = save_connectors_file({default_connector()}); !saved) {
        std::string line = "could not seed default connectors: " + saved.error().long_form() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace brind::mcp
