#include "search/web_search.hpp"

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search/engines.hpp"
#include "search/search_hosts.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace brind::search {
namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr unsigned k_default_max = 5;
constexpr unsigned k_largest_max = 10;
constexpr std::size_t k_shortest_word = 3;
constexpr std::array<std::string_view, 34> k_stop_words = {
    "the",  "and",    "for",   "with",  "what",   "which", "who",    "how",   "why",  "when",  "where", "are",
    "was",  "is",     "vs",    "versus", "best",  "top",   "new",    "from",  "about", "that", "this",  "does",
    "can",  "you",    "your",  "into",  "near",   "latest", "price", "prices", "review", "reviews",
};

Instant now() { return runtime::clock().mono(); }

struct CachedSearch {
    std::string key;
    Instant stored_at;
    nlohmann::json result;
};

// A run is known by a weak pointer to its stop flag: it matches only while that very flag
// lives, and a later flag never inherits the record, whatever address it gets.
struct SearchFailure {
    std::weak_ptr<runtime::CancelFlag> run;
    std::uint32_t count = 0;
    Instant last;
};

struct SearchTables {
    std::mutex cache_mutex;  // guards cache
    std::vector<CachedSearch> cache;
    std::mutex failure_mutex;  // guards failures
    std::vector<SearchFailure> failures;
    std::mutex pause_mutex;  // guards hosted_paused_until
    std::optional<Instant> hosted_paused_until;
};

SearchTables& tables() {
    static auto* t = new SearchTables;  // immortal: workers may outlive any caller
    return *t;
}

bool fresh(const CachedSearch& entry, Instant at) { return at - entry.stored_at < k_search_cache_fresh; }

bool same_run(const std::weak_ptr<runtime::CancelFlag>& a, const StopFlag& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

std::string unreachable_text(std::string_view failures) {
    return "web search could not reach the internet right now (" + std::string(failures) +
           "). Tell the user plainly that the search did not go through, and answer from what you know without "
           "inventing a source.";
}

bool stopped(const StopFlag& stop) { return stop && stop->raised(); }

unsigned read_max(const nlohmann::json& args) {
    const auto it = args.find("max");
    if (it == args.end()) return k_default_max;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        const auto n = it->get<std::uint64_t>();
        return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, k_largest_max));
    }
    return k_default_max;
}

std::vector<std::string> query_words(std::string_view query) {
    const std::string lower = text::unicode_lower(query);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        const bool keep = text::char_count(word) >= k_shortest_word &&
                          std::find(k_stop_words.begin(), k_stop_words.end(), word) == k_stop_words.end() &&
                          std::find(words.begin(), words.end(), word) == words.end();
        if (keep) words.push_back(word);
        word.clear();
    };
    for (std::size_t pos = 0; pos < lower.size();) {
        const auto c = text::decode_char(lower, pos);
        if (c.valid && text::is_letter_or_digit(c.value)) word.append(lower, pos, c.len);
        else finish();
        pos += c.len;
    }
    finish();
    return words;
}

std::string member_text(const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return {};
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The failure gate: forgets old records, then tells whether this run has failed too often.
bool run_refused(const StopFlag& stop) {
    auto& t = tables();
    std::lock_guard lock(t.failure_mutex);
    const Instant at = now();
    std::erase_if(t.failures, [&](const SearchFailure& f) { return f.run.expired() || at - f.last >= k_search_failure_kept; });
    if (!stop) return false;
    for (const auto& f : t.failures)
        if (same_run(f.run, stop)) return f.count >= k_search_failures_allowed;
    return false;
}

std::optional<nlohmann::json> cached(const std::string& key) {
    auto& t = tables();
    std::lock_guard lock(t.cache_mutex);
    const Instant at = now();
    for (const auto& entry : t.cache)
        if (entry.key == key && fresh(entry, at)) return entry.result;
    return std::nullopt;
}

bool hosted_paused() {
    auto& t = tables();
    std::lock_guard lock(t.pause_mutex);
    return t.hosted_paused_until && *t.hosted_paused_until > now();
}

void pause_hosted() {
    auto& t = tables();
    std::lock_guard lock(t.pause_mutex);
    t.hosted_paused_until = now() + k_hosted_search_pause;
}

std::optional<nlohmann::json> ask_hosted(const std::string& key, const std::string& query, unsigned max,
                                         const StopFlag& stop) {
    auto answer = post_hosted_search(key, query, max, stop);
    if (!answer) return std::nullopt;
    if (answer->status == 200) {
        const auto& body = answer->body;
        if (!body.is_object() || !body.contains("results") || !body["results"].is_array()) return std::nullopt;
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : body["results"]) {
            if (items.size() >= max) break;
            items.push_back(item);
        }
        if (items.empty()) return std::nullopt;
        return hosted_search_result(query, std::move(items));
    }
    const bool not_configured = answer->status == 503 && answer->body.is_object() &&
                                answer->body.contains("error") && answer->body["error"] == "not_configured";
    if (answer->status == 501 || not_configured) pause_hosted();
    return std::nullopt;
}

nlohmann::json search_result(std::string_view query, nlohmann::json items) {
    return nlohmann::json{{"ok", true}, {"query", std::string(query)}, {"results", std::move(items)}};
}

// Both engines at once; the first list that keeps items after the query-word filter wins.
Result<nlohmann::json> ask_engines(const std::string& query, unsigned max, const StopFlag& stop,
                                   std::string& failure_text) {
    auto channel = std::make_shared<OutcomeChannel>();
    {
        const OutcomeChannel::Sender sender(channel);
        start_engine_worker(std::string(k_engine_duckduckgo), query, stop, sender);
        start_engine_worker(std::string(k_engine_bing), query, stop, sender);
    }
    std::vector<std::string> failures;
    while (auto outcome = channel->receive()) {
        if (!outcome->outcome) {
            if (stopped(stop)) return fail(std::string(http::k_cancelled));
            failures.push_back(std::move(outcome->outcome.error()));
            continue;
        }
        nlohmann::json kept = shape_search_results(*outcome->outcome, query, max);
        if (!kept.empty()) return search_result(query, std::move(kept));
        failures.push_back(outcome->engine + " returned nothing about this query");
    }
    for (std::size_t i = 0; i < failures.size(); ++i) failure_text += (i ? "; " : "") + failures[i];
    return nlohmann::json();  // null: no result
}

}  // namespace

std::string web_search_cache_key(std::string_view query, unsigned max) {
    return std::to_string(max) + "|" + text::unicode_lower(text::trim(query));
}

void search_cache(std::string_view query, unsigned max, const nlohmann::json& result) {
    const std::string key = web_search_cache_key(query, max);
    auto& t = tables();
    std::lock_guard lock(t.cache_mutex);
    const Instant at = now();
    std::erase_if(t.cache, [&](const CachedSearch& e) { return e.key == key || !fresh(e, at); });
    t.cache.push_back({key, at, result});
    if (t.cache.size() > k_search_cache_entries)
        t.cache.erase(t.cache.begin(), t.cache.begin() + static_cast<std::ptrdiff_t>(t.cache.size() - k_search_cache_entries));
}

nlohmann::json shape_search_results(const nlohmann::json& items, std::string_view query, unsigned max) {
    nlohmann::json out = nlohmann::json::array();
    if (!items.is_array()) return out;
    const auto words = query_words(query);
    const std::size_t n = words.size();
    const std::size_t needed = n <= 2 ? 1 : n - n / 2;
    for (const auto& item : items) {
        if (out.size() >= max) break;
        if (n == 0) {
            out.push_back(item);
            continue;
        }
        const std::string haystack = text::unicode_lower(member_text(item, "title") + " " + member_text(item, "snippet") +
                                                         " " + member_text(item, "url"));
        std::size_t hits = 0;
        for (const auto& w : words)
            if (haystack.find(w) != std::string::npos) ++hits;
        if (hits >= needed) out.push_back(item);
    }
    return out;
}

void record_search_failure(const StopFlag& stop) {
    if (!stop) return;
    auto& t = tables();
    std::lock_guard lock(t.failure_mutex);
    for (auto& f : t.failures)
        if (same_run(f.run, stop)) {
            ++f.count;
            f.last = now();
            return;
        }
    t.failures.push_back({stop, 1, now()});
}

void clear_search_failures(const StopFlag& stop) {
    if (!stop) return;
    auto& t = tables();
    std::lock_guard lock(t.failure_mutex);
    std::erase_if(t.failures, [&](const SearchFailure& f) { return same_run(f.run, stop); });
}

nlohmann::json hosted_search_result(std::string_view query, nlohmann::json items) {
    return search_result(query, std::move(items));
}

std::optional<HostedAnswer> post_hosted_search(const std::string& key, const std::string& query, unsigned max,
                                               const StopFlag& stop) {
    http::Request req;
    req.method = "POST";
    req.url = search_hosts().hosted_backend + "/functions/v1/web-search";
    req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    req.body = json::to_compact(nlohmann::json{{"query", query}, {"max", max}});
    req.total_timeout = k_hosted_search_limit;
    auto answer = http::send(req, http::Cancel(stop.get()));
    if (!answer) return std::nullopt;
    auto body = json::parse_strict(answer->body);
    return HostedAnswer{answer->status, body ? std::move(*body) : nlohmann::json()};
}

Result<nlohmann::json> web_search(const SearchProviders& providers, const nlohmann::json& args, const StopFlag& stop) {
    if (!args.is_object() || !args.contains("query") || !args["query"].is_string())
        return fail(std::string(k_missing_query));
    const std::string query(text::trim(args["query"].get_ref<const std::string&>()));
    if (query.empty()) return fail(std::string(k_missing_query));
    const unsigned max = read_max(args);

    if (auto hit = cached(web_search_cache_key(query, max))) return std::move(*hit);
    if (run_refused(stop)) return fail(std::string(k_search_refused));

    auto store_and_answer = [&](nlohmann::json result) -> Result<nlohmann::json> {
        search_cache(query, max, result);
        clear_search_failures(stop);
        return result;
    };

    if (providers.exa)
        if (auto result = providers.exa(query, max, stop)) return store_and_answer(std::move(*result));
    if (providers.account_key && !hosted_paused())
        if (auto key = providers.account_key())
            if (auto result = ask_hosted(*key, query, max, stop)) return store_and_answer(std::move(*result));

    std::string engine_failures;
    auto engines = ask_engines(query, max, stop, engine_failures);
    if (!engines) return engines;
    if (!engines->is_null()) return store_and_answer(std::move(*engines));

    if (stopped(stop)) return fail(std::string(http::k_cancelled));
    record_search_failure(stop);

    if (providers.hidden_browser) {
        auto result = providers.hidden_browser(query, max, stop);
        if (result) return store_and_answer(std::move(*result));
        if (stopped(stop)) return fail(std::string(http::k_cancelled));
    }
    std::optional<std::filesystem::path> package;
    if (providers.find_node_package) package = providers.find_node_package();
    if (!package || !providers.node_search) return fail(unreachable_text(engine_failures));
    auto result = providers.node_search(*package, query, max, stop);
    if (!result) return fail(unreachable_text(engine_failures));
    return std::move(*result);
}

void reset_search_tables_for_tests() {
    auto& t = tables();
    {
        std::lock_guard lock(t.cache_mutex);
        t.cache.clear();
    }
    {
        std::lock_guard lock(t.failure_mutex);
        t.failures.clear();
    }
    std::lock_guard lock(t.pause_mutex);
    t.hosted_paused_until.reset();
}

}  // namespace brind::search
