#include "chrome/pinned_fetch.hpp"

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace brind::chrome::detail {

namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HopAnswer {
    PinnedAnswer answer;
    std::optional<std::string> location;
};

// One hop: the address test with the caller's deadline, then the pinned exchange.
std::optional<HopAnswer> fetch_hop(const PinnedGet& get, const url::Url& address) {
    const auto stop = runtime::make_cancel_token();
    auto resolve = [&](const std::string& host, std::uint16_t port) {
        return search::resolve_host_with_deadline(get.resolve, host, port, get.deadline, stop);
    };
    const auto approved = search::is_public_web_url(address, resolve);
    if (!approved) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(get.deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;

    http::Request req;
    req.url = std::string(address.href());
    req.headers = {{"User-Agent", get.user_agent}};
    req.follow_redirects = false;
    req.use_proxy = false;
    req.connect_address = approved->ip.to_string();
    req.ca_file = get.ca_file;
    req.connect_timeout = left;
    req.head_timeout = std::chrono::milliseconds(0);
    req.total_timeout = left;

    HopAnswer hop;
    bool head_seen = false, stopped = false;
    std::size_t previous_end = 0;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        hop.answer.status = head.status;
        hop.location = head.header("location");
        return head.status >= 200 && head.status <= 299;
    };
    auto on_chunk = [&](std::string_view chunk) {
        auto& body = hop.answer.body;
        body.append(chunk);
        if (body.size() >= get.stop_at || (get.enough && get.enough(body, previous_end))) {
            stopped = true;
            return false;
        }
        previous_end = body.size();
        return true;
    };
    const auto deadline = get.deadline;
    http::Cancel cancel([deadline] { return Clock::now() >= deadline; });
    auto done = http::exchange(req, on_head, on_chunk, cancel);
    if (!done) {
        if (!head_seen) return std::nullopt;
        hop.answer.broken_off = !stopped;
    }
    hop.answer.final_url = req.url;
    return hop;
}

}  // namespace

std::optional<PinnedAnswer> pinned_get(const PinnedGet& get, const url::Url& address) {
    url::Url current = address;
    for (int redirects = 0;; ++redirects) {
        auto hop = fetch_hop(get, current);
        if (!hop) return std::nullopt;
        if (get.max_redirects == 0 || !is_redirect(hop->answer.status) || !hop->location)
            return std::move(hop->answer);
        if (redirects == get.max_redirects) return std::nullopt;
        auto next = url::join(current, *hop->location);
        if (!next) return std::nullopt;
        current = std::move(*next);
    }
}

}  // namespace brind::chrome::detail
