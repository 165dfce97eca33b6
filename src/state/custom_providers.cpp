#include "state/custom_providers.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace brind::state {

namespace {

namespace fs = std::filesystem;

Result<std::vector<CustomProvider>> read_custom_providers(const fs::path& file) {
    std::string text = TRY(files::read_file(file));
    if (!text::is_valid_utf8(text)) return fail("custom-providers.json is not UTF-8");
    nlohmann::json doc = TRY(json::parse_strict(text));
    if (!doc.is_array()) return fail("custom-providers.json is not a list");
    std::vector<CustomProvider> out;
    out.reserve(doc.size());
    for (const auto& el : doc) out.push_back(TRY(custom_provider_from_json(el)));
    return out;
}

nlohmann::ordered_json custom_provider_json(const CustomProvider& p) {
    nlohmann::ordered_json o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["baseUrl"] = p.base_url;
    o["models"] = p.models;
    return o;
}

// The trimmed id when it can name a saved custom provider: "custom-" and at least one more
// character.
std::optional<std::string_view> custom_id(std::string_view id) {
    std::string_view t = text::trim(id);
    if (t.size() <= k_custom_provider_prefix.size() || !t.starts_with(k_custom_provider_prefix)) return std::nullopt;
    return t;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::optional<std::string> non_blank(std::string_view s) {
    std::string_view t = text::trim(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The environment and custom-provider steps of a key look-up.
std::optional<std::string> key_after_store(const ProviderCatalog& catalog, std::string_view id) {
    if (auto env = read_provider_key_env(id)) return env;
    if (catalog.custom(id)) return std::string();
    return std::nullopt;
}

// The catalogue a key look-up of `id` needs: the file is read only for a custom id.
ProviderCatalog catalog_for(std::string_view id) {
    return custom_id(id) ? ProviderCatalog::load() : ProviderCatalog();
}

}  // namespace

Result<CustomProvider> custom_provider_from_json(const nlohmann::json& v) {
    auto rec = TRY(json::RecordReader::open(v, "CustomProvider"));
    CustomProvider p;
    p.id = TRY(rec.required("id", json::read_string));
    p.name = TRY(rec.required("name", json::read_string));
    p.base_url = TRY(rec.required("baseUrl", json::read_string));
    p.models = TRY(rec.or_default("models", json::read_string_list, std::vector<std::string>{}));
    return p;
}

std::string serialize_custom_provider(const CustomProvider& p) { return custom_provider_json(p).dump(); }

std::vector<CustomProvider> load_custom_providers(const fs::path& data_dir) {
    auto list = read_custom_providers(data_dir / k_custom_providers_file);
    if (!list) return {};
    return std::move(*list);
}

std::vector<CustomProvider> load_custom_providers() { return load_custom_providers(app_data_dir()); }

std::optional<CustomProvider> custom_provider_by_id(std::string_view id) {
    auto t = custom_id(id);
    if (!t) return std::nullopt;
    for (auto& p : load_custom_providers())
        if (p.id == *t) return std::move(p);
    return std::nullopt;
}

std::optional<std::string> custom_provider_base_url(std::string_view id) {
    auto p = custom_provider_by_id(id);
    if (!p) return std::nullopt;
    return without_trailing_slashes(std::move(p->base_url));
}

std::mutex& custom_providers_lock() {
    static auto* m = new std::mutex();
    return *m;
}

Result<std::vector<CustomProvider>> load_custom_providers_for_change(const fs::path& data_dir) {
    const fs::path file = data_dir / k_custom_providers_file;
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::vector<CustomProvider>{};
    auto list = read_custom_providers(file);
    if (list) return list;
    if (!keep_damaged_file_aside(file))
        return fail(list.error().context("custom-providers.json cannot be read and could not be kept aside"));
    return std::vector<CustomProvider>{};
}

Result<void> save_custom_providers(const fs::path& data_dir, const std::vector<CustomProvider>& list) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(Error(os_error_text(ec.value())).context("create the data folder"));
    auto doc = nlohmann::ordered_json::array();
    for (const auto& p : list) doc.push_back(custom_provider_json(p));
    auto written = files::write_file_atomically(data_dir / k_custom_providers_file, doc.dump(2));
    if (!written) return fail(std::move(written).error().context("save custom providers"));
    return {};
}

// --- the catalogue ------------------------------------------------------------------------

struct ProviderCatalog::Data {
    std::vector<CustomProvider> records;
    std::vector<std::string> base_urls;  // the records' addresses without trailing "/"
    std::vector<ProviderDescriptor> descriptors;
};

ProviderCatalog::ProviderCatalog() : ProviderCatalog(std::vector<CustomProvider>{}) {}

ProviderCatalog::ProviderCatalog(std::vector<CustomProvider> customs) {
    auto data = std::make_shared<Data>();
    data->records = std::move(customs);
    for (const auto& r : data->records) data->base_urls.push_back(without_trailing_slashes(r.base_url));
    // Both vectors are final now, so views into their strings stay valid.
    for (std::size_t i = 0; i < data->records.size(); ++i) {
        const CustomProvider& r = data->records[i];
        data->descriptors.push_back({.id = r.id,
                                     .label = r.name,
                                     .base_url = data->base_urls[i],
                                     .default_model = r.models.empty() ? std::string_view() : r.models.front(),
                                     .key_env = {},
                                     .wire = WireKind::chat_completions,
                                     .needs_own_key = true,
                                     .listing = Listing::trimmed});
    }
    data_ = std::move(data);
}

ProviderCatalog ProviderCatalog::load() { return ProviderCatalog(load_custom_providers()); }

const ProviderDescriptor* ProviderCatalog::custom(std::string_view id) const {
    auto t = custom_id(id);
    if (!t) return nullptr;
    for (const auto& d : data_->descriptors)
        if (d.id == *t) return &d;
    return nullptr;
}

std::span<const ProviderDescriptor> ProviderCatalog::customs() const { return data_->descriptors; }

Result<std::optional<std::string>> ProviderCatalog::lookup_key(std::string_view id) const {
    auto stored = read_secret_entry(id);
    if (!stored) return fail(std::move(stored).error());
    if (*stored) {
        if (auto key = non_blank(**stored)) return key;
    }
    return key_after_store(*this, id);
}

std::optional<std::string> ProviderCatalog::resolve_key(std::string_view id) const {
    // A failing store counts as no secret: the search goes on without it.
    auto stored = read_secret_entry(id);
    if (stored && *stored) {
        if (auto key = non_blank(**stored)) return key;
    }
    return key_after_store(*this, id);
}

Result<std::optional<std::string>> lookup_provider_key(std::string_view id) { return catalog_for(id).lookup_key(id); }

std::optional<std::string> resolve_provider_key(std::string_view id) { return catalog_for(id).resolve_key(id); }

}  // namespace brind::state
