#include "search/research_sources.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "search/page_meta.hpp"

#include <algorithm>

namespace brind::search {

std::optional<std::string> canonicalize_http_url(std::string_view text) {
    const auto parsed = url::parse(text::trim(text));
    if (!parsed) return std::nullopt;
    const url::Url& u = *parsed;
    if (u.scheme() != "http" && u.scheme() != "https") return std::nullopt;
    const std::string_view href = u.href();
    const std::string_view path = u.pathname();
    const auto fragment = u.fragment();
    std::string out(href.substr(0, fragment ? href.size() - fragment->size() - 1 : href.size()));
    if (path.size() > 1 && path.ends_with('/')) {
        const std::size_t slash = static_cast<std::size_t>(path.data() - href.data()) + path.size() - 1;
        out.erase(slash, 1);
    }
    return out;
}

bool is_lead_only_host(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    return std::ranges::any_of(k_lead_only_sites, [&](std::string_view domain) {
        return host == domain ||
               (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
    });
}

std::optional<std::string> get_trimmed_string(const nlohmann::json& value, std::string_view member) {
    if (!value.is_object()) return std::nullopt;
    const std::string* s = json::string_member(value, member);
    if (!s) return std::nullopt;
    const std::string_view trimmed = text::trim(*s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> get_short_string(const nlohmann::json& value, std::string_view member) {
    auto s = get_trimmed_string(value, member);
    if (!s) return std::nullopt;
    return std::string(text::trim_end(cut_to_300_chars(*s)));
}

std::vector<std::string> string_members(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        if (!item.is_string()) continue;
        const std::string_view trimmed = text::trim(item.get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

namespace {

std::string comparison_key(const std::string& url) { return canonicalize_http_url(url).value_or(url); }

bool lead_only_address(const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed) parsed = url::parse("https://" + address);
    if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return false;
    return is_lead_only_host(parsed->hostname());
}

ResearchSource source_from(const nlohmann::json& result, std::string url, bool citable, std::size_t number) {
    ResearchSource s;
    s.citable = citable;
    if (citable) s.id = "S" + std::to_string(number);
    s.url = std::move(url);
    s.title = get_short_string(result, "title");
    s.site = get_short_string(result, "site");
    if (const nlohmann::json* authors = json::member(result, "authors")) s.authors = string_members(*authors);
    s.date = get_trimmed_string(result, "date");
    return s;
}

}  // namespace

std::string capture_research_source(ResearchMaterial& material, std::string_view result_text) {
    auto parsed = json::parse_strict(result_text);
    if (!parsed || !parsed->is_object()) return std::string(result_text);
    nlohmann::json result = std::move(*parsed);
    std::optional<std::string> url = get_trimmed_string(result, "url");
    if (!url) return std::string(result_text);
    const std::string key = comparison_key(*url);

    std::string id;
    bool citable = false;
    {
        std::lock_guard lock(material.mutex);
        if (material.keys.size() != material.sources.size()) {
            material.keys.clear();
            for (const ResearchSource& s : material.sources) material.keys.push_back(comparison_key(s.url));
        }
        const auto known = std::ranges::find(material.keys, key);
        if (known != material.keys.end()) {
            const ResearchSource& s = material.sources[static_cast<std::size_t>(known - material.keys.begin())];
            id = s.id;
            citable = s.citable;
        } else {
            citable = !lead_only_address(*url);
            const std::size_t number =
                1 + static_cast<std::size_t>(std::ranges::count_if(material.sources, &ResearchSource::citable));
            material.sources.push_back(source_from(result, std::move(*url), citable, number));
            material.keys.push_back(key);
            id = material.sources.back().id;
        }
    }
    if (citable) {
        result["source"] = id;
    } else {
        result["source"] = nullptr;
        result["note"] = k_lead_only_note;
    }
    return json::to_compact(result);
}

std::size_t count_citable_sources(ResearchMaterial& material) {
    std::lock_guard lock(material.mutex);
    return static_cast<std::size_t>(std::ranges::count_if(material.sources, &ResearchSource::citable));
}

}  // namespace brind::search
