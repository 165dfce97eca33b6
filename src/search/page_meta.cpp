#include "search/page_meta.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace brind::search {
namespace {

constexpr std::size_t k_most_authors = 20;
constexpr std::size_t k_field_chars = 300;

// A place that may give values for a field: a meta key or a JSON-LD member.
struct Place {
    bool jsonld;
    std::string_view name;
};

std::vector<std::string> values_at(const Place& place, const std::vector<MetaPair>& pairs,
                                   const std::vector<nlohmann::json>& documents) {
    return place.jsonld ? jsonld_values(documents, place.name) : meta_values(pairs, place.name);
}

template <std::size_t N>
std::vector<std::string> first_found(const Place (&places)[N], const std::vector<MetaPair>& pairs,
                                     const std::vector<nlohmann::json>& documents) {
    for (const auto& place : places)
        if (auto found = values_at(place, pairs, documents); !found.empty()) return found;
    return {};
}

template <std::size_t N>
std::optional<std::string> first_value(const Place (&places)[N], const std::vector<MetaPair>& pairs,
                                       const std::vector<nlohmann::json>& documents) {
    auto found = first_found(places, pairs, documents);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

void collect_nodes(const nlohmann::json& value, std::vector<const nlohmann::json*>& out) {
    // An explicit stack instead of recursion: nesting is bounded by the reader, but the walk
    // needs no stack of its own either way.
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* v = pending.back();
        pending.pop_back();
        if (v->is_array()) {
            for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
        } else if (v->is_object()) {
            out.push_back(v);
            if (auto g = v->find("@graph"); g != v->end()) pending.push_back(&*g);
        }
    }
}

}  // namespace

PageMeta page_meta_from(const std::vector<MetaPair>& pairs, const std::vector<nlohmann::json>& documents) {
    static constexpr Place k_authors[] = {
        {false, "citation_author"}, {true, "author"}, {false, "article:author"}, {false, "author"}};
    static constexpr Place k_dates[] = {{false, "citation_publication_date"}, {false, "citation_date"},
                                        {false, "article:published_time"},    {true, "datePublished"},
                                        {false, "date"},                      {false, "dc.date"}};
    static constexpr Place k_sites[] = {{false, "og:site_name"}, {true, "publisher"}, {false, "citation_journal_title"}};
    PageMeta meta;
    meta.authors = first_found(k_authors, pairs, documents);
    meta.date = first_value(k_dates, pairs, documents);
    meta.site = first_value(k_sites, pairs, documents);
    return meta;
}

std::string cut_to_300_chars(std::string_view text) { return std::string(text::take_chars(text, k_field_chars)); }

std::optional<std::string> clean_meta_field(std::string_view text) {
    std::string cut = cut_to_300_chars(text::collapse_white_space(text));
    std::string_view kept = text::trim_end(cut);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

std::optional<std::string> clean_meta_value(std::string_view text) {
    std::string joined = text::collapse_white_space(text);
    if (joined.empty()) return std::nullopt;
    if (auto parsed = url::parse(joined); parsed && (parsed->scheme() == "http" || parsed->scheme() == "https"))
        return std::nullopt;
    return joined;
}

PageMeta finalize_page_meta(PageMeta meta) {
    if (meta.authors.size() > k_most_authors) {
        std::string last = std::move(meta.authors.back());
        meta.authors.resize(k_most_authors - 1);
        meta.authors.push_back(std::move(last));
    }
    std::vector<std::string> authors;
    for (const auto& a : meta.authors)
        if (auto cleaned = clean_meta_field(a)) authors.push_back(std::move(*cleaned));
    meta.authors = std::move(authors);
    if (meta.date) meta.date = clean_meta_field(*meta.date);
    if (meta.site) meta.site = clean_meta_field(*meta.site);
    return meta;
}

std::vector<std::string> meta_values(const std::vector<MetaPair>& pairs, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& pair : pairs)
        if (pair.key == key)
            if (auto v = clean_meta_value(pair.value)) out.push_back(std::move(*v));
    return out;
}

std::vector<std::string> jsonld_values(const std::vector<nlohmann::json>& documents, std::string_view member) {
    for (const auto& doc : documents)
        for (const nlohmann::json* node : jsonld_nodes(doc)) {
            const auto it = node->find(member);
            if (it == node->end()) continue;
            if (auto names = jsonld_names(*it); !names.empty()) return names;
        }
    return {};
}

std::vector<const nlohmann::json*> jsonld_nodes(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> out;
    collect_nodes(value, out);
    return out;
}

std::vector<std::string> jsonld_names(const nlohmann::json& value) {
    std::vector<std::string> out;
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* v = pending.back();
        pending.pop_back();
        while (v->is_object()) {
            const auto it = v->find("name");
            if (it == v->end()) break;
            v = &*it;
        }
        if (v->is_string()) {
            if (auto cleaned = clean_meta_value(v->get_ref<const std::string&>())) out.push_back(std::move(*cleaned));
        } else if (v->is_array()) {
            for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
        }
    }
    return out;
}

std::optional<nlohmann::json> parse_jsonld(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace brind::search
