// Requests to the hosted media function, result downloads and the studio catalogue.

#include "media/media_client.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "llm/runtime_keys.hpp"
#include "media/studio_catalogue.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace brind::media {

namespace {

namespace bj = brind::json;

constexpr int k_max_download_hops = 10;

// The studio catalogue: one process-wide slot behind its own lock, never written partly.
struct CatalogueCopy {
    nlohmann::json servers;
    std::chrono::steady_clock::time_point fetched_at;
};
struct Catalogue {
    std::mutex mutex;  // guards copy
    std::optional<CatalogueCopy> copy;
};
Catalogue& catalogue() {
    static auto* slot = new Catalogue;  // immortal: refresh threads may outlive main
    return *slot;
}
// True from the moment a refresh thread is decided on until it ends.
std::atomic<bool> g_refreshing{false};

http::Request media_post(const MediaService& service, const std::string& key, const nlohmann::json& body,
                         std::chrono::seconds timeout) {
    http::Request req;
    req.method = "POST";
    req.url = service.endpoint;
    req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    req.body = bj::to_compact(body);
    req.total_timeout = timeout;
    req.head_timeout = timeout;
    req.ca_file = service.ca_file;
    return req;
}

// The reply as JSON; null when it is not a JSON text.
nlohmann::json reply_json(std::string_view body) {
    auto parsed = bj::parse_strict(body);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

void fetch_studio_catalogue(const MediaService& service, const std::string& key) {
    const auto reply = http::send(media_post(service, key, {{"action", "studio_tools"}}, k_catalogue_request_limit));
    if (!reply) return;
    auto value = reply_json(reply->body);
    if (!value.is_object()) return;
    auto servers = value.find("servers");
    if (servers == value.end() || !servers->is_array()) return;
    CatalogueCopy fresh{std::move(*servers), runtime::clock().mono()};
    std::lock_guard lock(catalogue().mutex);
    catalogue().copy = std::move(fresh);
}

bool is_https_link(std::string_view url) { return url.size() >= 8 && url.starts_with("https://"); }

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> MediaService::account_key() const {
    if (!keys) return std::nullopt;
    return keys->account_key();
}

Result<nlohmann::json> call_media_function(const MediaService& service, const nlohmann::json& body,
                                           std::chrono::seconds timeout, const runtime::CancelFlag& stop,
                                           MediaFailure* why) {
    MediaFailure ignored;
    MediaFailure& reason = why ? *why : ignored;
    const auto key = service.account_key();
    reason = MediaFailure::no_key;
    if (!key) return fail(std::string(k_sign_in_text));
    reason = MediaFailure::stopped;
    if (stop.raised()) return fail(std::string(k_stopped_text));

    // The stop abandons the request only until the reply's head is in: a reply being read is
    // the service's finished work, and it is taken whole.
    std::atomic<bool> head_seen{false};
    const http::Cancel cancel([&] { return !head_seen.load() && stop.raised(); });
    auto reply = http::exchange(
        media_post(service, *key, body, timeout),
        [&](const http::Response&) {
            head_seen = true;
            return true;
        },
        nullptr, cancel);
    if (!reply) {
        if (reply.error().kind == http::ErrorKind::cancelled) return fail(std::string(k_stopped_text));
        reason = MediaFailure::transport;
        // A body cut off by the time-out or a lost connection is no finished reply.
        return fail(std::move(reply.error().error));
    }
    auto value = reply_json(reply->body);
    if (reply->status == 200) return value;
    reason = MediaFailure::refused;
    if (value.is_object()) {
        const auto message = value.find("message");
        if (message != value.end() && message->is_string()) return fail(message->get<std::string>());
    }
    return fail(std::string(k_generation_failed_text));
}

Result<std::string> download_media_result(const MediaService& service, std::string_view url,
                                          const runtime::CancelFlag& stop) {
    if (!is_https_link(url)) return fail(std::string(k_no_link_text));
    if (stop.raised()) return fail(std::string(k_stopped_text));
    const auto deadline = std::chrono::steady_clock::now() + k_download_limit;
    std::string current(url);
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the download of the result took too long");
        http::Request req;
        req.url = current;
        req.follow_redirects = false;  // each hop is checked for https here
        req.total_timeout = left;
        req.head_timeout = left;
        req.ca_file = service.ca_file;

        std::string body;
        bool over_cap = false;
        auto reply = http::exchange(
            req, nullptr,
            [&](std::string_view chunk) {
                if (body.size() + chunk.size() > service.max_download_bytes) {
                    over_cap = true;
                    return false;
                }
                body.append(chunk);
                return true;
            },
            http::Cancel(&stop));
        if (!reply) {
            if (reply.error().kind == http::ErrorKind::cancelled) return fail(std::string(k_stopped_text));
            return fail(std::move(reply.error().error));
        }
        if (over_cap) return fail(std::string(k_result_too_big_text));
        if (is_redirect(reply->status)) {
            const auto location = reply->header("location");
            if (!location || hop + 1 >= k_max_download_hops) return fail(std::string(k_no_link_text));
            const auto base = url::parse(current);
            const auto next = base ? url::parse(*location, &*base) : base;
            if (!next || !is_https_link(next->href())) return fail(std::string(k_no_link_text));
            current = std::string(next->href());
            continue;
        }
        if (reply->status >= 400 && reply->status <= 599)
            return fail("the result could not be fetched: HTTP status " + std::to_string(reply->status));
        return body;
    }
}

void refresh_media_catalogue(const MediaService& service) {
    auto key = service.account_key();
    if (!key) {
        std::lock_guard lock(catalogue().mutex);
        catalogue().copy.reset();
        return;
    }
    if (g_refreshing.exchange(true)) return;
    try {
        std::thread([service, key = std::move(*key)] {
            fetch_studio_catalogue(service, key);
            g_refreshing = false;
        }).detach();
    } catch (...) {
        // No thread, no refresh: the next reader's staleness test tries again.
        g_refreshing = false;
    }
}

nlohmann::json cached_studio_catalogue(const MediaService& service) {
    std::optional<CatalogueCopy> copy;
    {
        std::lock_guard lock(catalogue().mutex);
        copy = catalogue().copy;
    }
    if (!copy) {
        refresh_media_catalogue(service);
        return nlohmann::json::array();
    }
    if (runtime::clock().mono() - copy->fetched_at > k_catalogue_fresh_for) refresh_media_catalogue(service);
    return std::move(copy->servers);
}

bool catalogue_refresh_running() { return g_refreshing.load(); }

void reset_media_state_for_tests() {
    {
        std::lock_guard lock(catalogue().mutex);
        catalogue().copy.reset();
    }
    pick_studio_model(std::nullopt);
}

void store_catalogue_for_tests(nlohmann::json servers, std::chrono::steady_clock::time_point fetched_at) {
    std::lock_guard lock(catalogue().mutex);
    catalogue().copy = CatalogueCopy{std::move(servers), fetched_at};
}

}  // namespace brind::media
