#include "llm/provider_models.hpp"

#include "llm/anthropic.hpp"
#include "llm/http_client.hpp"
#include "llm/provider_errors.hpp"
#include "llm/provider_ids.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::llm {

namespace bj = brind::json;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The version and environment the Command Code key check announces itself with.
constexpr std::string_view k_commandcode_version = "1.53.1";
constexpr std::string_view k_commandcode_environment = "production";

struct OriginOverrides {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> origins;
};

OriginOverrides& overrides() {
    static auto* o = new OriginOverrides;
    return *o;
}

std::optional<std::string> origin_override(std::string_view provider) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    auto it = o.origins.find(provider);
    if (it == o.origins.end()) return std::nullopt;
    return it->second;
}

// `url` with its scheme and host replaced by the test override of `provider`, if any.
std::string with_origin_override(std::string_view provider, std::string url) {
    auto o = origin_override(provider);
    if (!o) return url;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return *o + url;
    const auto path_start = url.find('/', scheme_end + 3);
    return *o + (path_start == std::string::npos ? std::string() : url.substr(path_start));
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// `path` under the provider's descriptor address.
std::string descriptor_url(std::string_view provider, std::string_view path) {
    return with_origin_override(provider, strip_trailing_slashes(provider_base_url(provider)) + std::string(path));
}

// `path` at the scheme and host of the provider's descriptor address, for the calls that sit
// beside its API rather than under it.
std::string descriptor_origin_url(std::string_view provider, std::string_view path) {
    auto base = url::parse(provider_base_url(provider));
    return with_origin_override(provider, (base ? base->origin().serialize() : std::string()) + std::string(path));
}

std::string bearer(std::string_view key) { return "Bearer " + std::string(key); }

http::Request get(std::string url, Headers headers) {
    http::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

Error with_cause(std::string message, const Error& cause, std::string_view key) {
    return Error(std::move(message), Error(hide_key(cause.long_form(), key)));
}

// Sends one request and reads its answer as JSON, or gives the sentence for what went wrong.
Result<nlohmann::json> fetch_model_list(http::Request request, std::string_view display, std::string_view key) {
    const std::string name(display);
    auto opened = shared_http_client()->open_stream(std::move(request), nullptr,
                                                    std::chrono::milliseconds(k_model_list_head_timeout));
    if (!opened) {
        if (opened.error().kind == OpenFailure::Kind::head_timed_out) return fail(name + " did not answer.");
        return fail(with_cause("Could not reach " + name + ". Check the connection and try again.",
                               opened.error().error, key));
    }
    const long status = opened->head().status;
    if (status >= 200 && status <= 299) {
        const std::string unreadable = name + " sent a list this app could not read.";
        auto body = opened->read_all(nullptr);
        if (!body) return fail(with_cause(unreadable, body.error(), key));
        auto parsed = bj::parse_strict(*body);
        if (!parsed) return fail(with_cause(unreadable, parsed.error(), key));
        return std::move(*parsed);
    }
    if (status == 401 || status == 403) return fail(name + " refused this key.");
    if (status == 402) return fail(name + " took the key, but the account has no credit left.");
    return fail(name + " answered HTTP " + std::to_string(status) + ".");
}

// The array at `pointer` ("/data", "/models"); a missing or non-array value is an empty list.
std::vector<nlohmann::json> items_at(const nlohmann::json& body, std::string_view pointer) {
    const nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (!body.contains(ptr)) return {};
    const auto& list = body.at(ptr);
    if (!list.is_array()) return {};
    return std::vector<nlohmann::json>(list.begin(), list.end());
}

bool is_whole_non_negative(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The whole number in "created", else 0.
std::uint64_t created_of(const nlohmann::json& item) {
    if (!item.is_object()) return 0;
    auto it = item.find("created");
    if (it == item.end() || !is_whole_non_negative(*it)) return 0;
    return it->get<std::uint64_t>();
}

void sort_newest_first(std::vector<nlohmann::json>& items) {
    std::ranges::stable_sort(items, std::greater<>{}, created_of);
}

bool array_holds_text(const nlohmann::json& item, std::string_view key, std::string_view wanted) {
    if (!item.is_object()) return false;
    auto it = item.find(key);
    if (it == item.end() || !it->is_array()) return false;
    return std::ranges::any_of(*it, [&](const nlohmann::json& v) { return v.is_string() && v.get_ref<const std::string&>() == wanted; });
}

std::string raw_id(const nlohmann::json& item, std::string_view key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string strip_models_prefix(std::string_view name) {
    while (name.starts_with("models/")) name.remove_prefix(7);
    return std::string(text::trim(name));
}

bool openai_keeps(std::string_view lowered_id) {
    static constexpr std::string_view kept_prefixes[] = {"gpt-", "o1", "o3", "o4", "chatgpt-"};
    static constexpr std::string_view dropped_parts[] = {
        "audio",  "realtime",  "tts",      "transcribe", "image", "search",        "embedding",
        "moderation", "instruct", "codex", "-pro",       "deep-research", "computer-use"};
    if (!std::ranges::any_of(kept_prefixes, [&](auto p) { return lowered_id.starts_with(p); })) return false;
    return !std::ranges::any_of(dropped_parts, [&](auto p) { return lowered_id.find(p) != std::string_view::npos; });
}

struct ListingRequest {
    std::string provider;
    std::string key;
    ModelListAddresses addresses;
    std::string display;
};

Result<std::vector<ProviderModel>> entries_from(std::vector<nlohmann::json> items, std::string_view id_key,
                                                std::initializer_list<std::string_view> labels,
                                                std::initializer_list<std::string_view> contexts) {
    std::vector<ProviderModel> out;
    for (const auto& item : items)
        if (auto e = model_entry_from(item, id_key, labels, contexts)) out.push_back(std::move(*e));
    if (out.size() > k_model_list_cap) out.resize(k_model_list_cap);
    return out;
}

Result<std::vector<ProviderModel>> list_gemini(const ListingRequest& r) {
    auto body = TRY(fetch_model_list(get(r.addresses.models, {{"x-goog-api-key", r.key}}), r.display, r.key));
    std::vector<nlohmann::json> kept;
    for (auto& item : items_at(body, "/models")) {
        if (!array_holds_text(item, "supportedGenerationMethods", "generateContent")) continue;
        if (!strip_models_prefix(text::trim(raw_id(item, "name"))).starts_with("gemini")) continue;
        kept.push_back(std::move(item));
    }
    std::ranges::reverse(kept);
    std::vector<ProviderModel> out;
    for (const auto& item : kept) {
        auto e = model_entry_from(item, "name", {"displayName"}, {"inputTokenLimit"});
        if (!e) continue;
        e->id = strip_models_prefix(e->id);  // the label keeps the name as the API gave it
        if (e->id.empty()) continue;
        out.push_back(std::move(*e));
    }
    if (out.size() > k_model_list_cap) out.resize(k_model_list_cap);
    return out;
}

Result<std::vector<ProviderModel>> list_anthropic(const ListingRequest& r) {
    auto body = TRY(fetch_model_list(
        get(r.addresses.models, {{"x-api-key", r.key}, {"anthropic-version", std::string(k_anthropic_version)}}),
        r.display, r.key));
    std::vector<nlohmann::json> kept;
    for (auto& item : items_at(body, "/data"))
        if (!raw_id(item, "id").starts_with("claude-3")) kept.push_back(std::move(item));
    return entries_from(std::move(kept), "id", {"display_name"}, {"max_input_tokens"});
}

Result<std::vector<ProviderModel>> list_openrouter(const ListingRequest& r) {
    TRY(fetch_model_list(get(*r.addresses.key_check, {{"Authorization", bearer(r.key)}}), r.display, r.key));
    auto body = TRY(fetch_model_list(get(r.addresses.models, {}), r.display, r.key));
    std::vector<nlohmann::json> kept;
    for (auto& item : items_at(body, "/data"))
        if (array_holds_text(item, "supported_parameters", "tools")) kept.push_back(std::move(item));
    return entries_from(std::move(kept), "id", {"name"}, {"context_length"});
}

Result<std::vector<ProviderModel>> list_commandcode(const ListingRequest& r) {
    TRY(fetch_model_list(get(*r.addresses.key_check,
                             {{"Authorization", bearer(r.key)},
                              {"x-command-code-version", std::string(k_commandcode_version)},
                              {"x-cli-environment", std::string(k_commandcode_environment)}}),
                         r.display, r.key));
    auto body = TRY(fetch_model_list(get(r.addresses.models, {{"Authorization", bearer(r.key)}}), r.display, r.key));
    auto items = items_at(body, "/data");
    sort_newest_first(items);
    return entries_from(std::move(items), "id", {"name", "display_name"}, {"context_length", "context_window"});
}

Result<std::vector<ProviderModel>> list_general(const ListingRequest& r) {
    Headers headers;
    if (!r.key.empty()) headers.emplace_back("Authorization", bearer(r.key));
    auto body = TRY(fetch_model_list(get(r.addresses.models, std::move(headers)), r.display, r.key));

    auto items = items_at(body, "/data");
    sort_newest_first(items);
    const bool openai = r.provider == "openai";
    const bool opencode = r.provider == "opencode" || r.provider == "opencode-go" || r.provider == "opencodego";
    std::vector<nlohmann::json> kept;
    for (auto& item : items) {
        const std::string id = text::ascii_lower(text::trim(raw_id(item, "id")));
        if (openai && !openai_keeps(id)) continue;
        if (opencode && id.starts_with("gemini")) continue;
        kept.push_back(std::move(item));
    }
    return entries_from(std::move(kept), "id", {"name", "display_name"}, {"context_length", "context_window"});
}

Result<std::vector<ProviderModel>> list_provider_models(const ListingRequest& r) {
    if (r.provider == "gemini") return list_gemini(r);
    if (r.provider == "anthropic") return list_anthropic(r);
    if (r.provider == "openrouter") return list_openrouter(r);
    if (r.provider == "commandcode") return list_commandcode(r);
    return list_general(r);
}

void append_saved_ids(std::vector<ProviderModel>& list, const std::vector<std::string>& saved) {
    std::set<std::string, std::less<>> present;
    for (const auto& m : list) present.insert(m.id);
    for (const auto& id : saved)
        if (present.insert(id).second) list.push_back(ProviderModel{id, id, std::nullopt});
}

nlohmann::ordered_json to_json(const std::vector<ProviderModel>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : list) {
        nlohmann::ordered_json e;
        e["id"] = m.id;
        e["label"] = m.label;
        e["context"] = m.context ? nlohmann::ordered_json(*m.context) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::optional<ProviderModel> model_entry_from(const nlohmann::json& item, std::string_view id_key,
                                              std::initializer_list<std::string_view> label_keys,
                                              std::initializer_list<std::string_view> context_keys) {
    if (!item.is_object()) return std::nullopt;
    auto id_it = item.find(id_key);
    if (id_it == item.end() || !id_it->is_string()) return std::nullopt;
    std::string_view id = text::trim(id_it->get_ref<const std::string&>());
    if (id.empty()) return std::nullopt;

    ProviderModel m{std::string(id), std::string(id), std::nullopt};
    for (auto key : label_keys) {
        auto it = item.find(key);
        if (it == item.end() || !it->is_string()) continue;
        std::string_view label = text::trim(it->get_ref<const std::string&>());
        if (!label.empty()) m.label = std::string(label);
        break;
    }
    for (auto key : context_keys) {
        auto it = item.find(key);
        if (it != item.end() && is_whole_non_negative(*it)) {
            m.context = it->get<std::uint64_t>();
            break;
        }
    }
    return m;
}

Result<nlohmann::ordered_json> provider_models(std::string_view provider_arg, std::optional<std::string> key_arg) {
    const std::string provider(text::trim(provider_arg));
    if (!state::provider_exists(provider) || provider == state::k_gateway_provider)
        return fail(provider + " has no model list of its own.");

    ListingRequest request;
    request.provider = provider;
    request.display = std::string(get_provider_display_name(provider));
    if (key_arg && !text::trim(*key_arg).empty()) {
        request.key = std::string(text::trim(*key_arg));
    } else if (auto stored = state::resolve_provider_key(provider)) {
        request.key = std::move(*stored);  // empty for a custom provider that needs none
    } else {
        return fail("No " + request.display + " key is connected.");
    }

    auto custom = state::custom_provider_by_id(provider);
    Result<std::vector<ProviderModel>> listed = [&]() -> Result<std::vector<ProviderModel>> {
        request.addresses = TRY(model_list_addresses(provider, custom ? std::optional(custom->base_url) : std::nullopt));
        return list_provider_models(request);
    }();
    if (custom && !custom->models.empty()) {
        // Once the listing has started, a custom provider's saved ids stand in for its list.
        std::vector<ProviderModel> list = listed ? std::move(*listed) : std::vector<ProviderModel>{};
        append_saved_ids(list, custom->models);
        return to_json(list);
    }
    return to_json(TRY(std::move(listed)));
}

Result<ModelListAddresses> model_list_addresses(std::string_view provider,
                                                const std::optional<std::string>& custom_base_url) {
    if (provider == "gemini") return ModelListAddresses{std::nullopt, descriptor_url(provider, "/v1beta/models?pageSize=1000")};
    if (provider == "anthropic") return ModelListAddresses{std::nullopt, descriptor_url(provider, "/models?limit=1000")};
    if (provider == "openrouter")
        return ModelListAddresses{descriptor_url(provider, "/key"), descriptor_url(provider, "/models")};
    if (provider == "commandcode")
        return ModelListAddresses{descriptor_origin_url(provider, "/alpha/whoami"), descriptor_url(provider, "/models")};
    if (provider.starts_with(state::k_custom_provider_prefix)) {
        if (!custom_base_url) return fail("Set the provider's address first.");
        return ModelListAddresses{std::nullopt, strip_trailing_slashes(text::trim(*custom_base_url)) + "/models"};
    }
    return ModelListAddresses{std::nullopt, descriptor_url(provider, "/models")};
}

void set_model_list_origin_for_tests(std::string_view provider, std::optional<std::string> origin) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (origin)
        o.origins.insert_or_assign(std::string(provider), std::move(*origin));
    else
        o.origins.erase(std::string(provider));
}

}  // namespace brind::llm
