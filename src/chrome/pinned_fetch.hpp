#pragma once
// One GET whose every address, redirect hops included, must pass the public-address test
// and is fetched on a connection to the address that passed. Internal to the previews.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "search/page_reader.hpp"

namespace brind::chrome::detail {

struct PinnedGet {
    std::string user_agent;
    std::string ca_file;
    search::Resolver resolve;
    std::chrono::steady_clock::time_point deadline;
    // Redirects followed by hand; with 0 a redirect is an answer like any other.
    int max_redirects = 0;
    // Reading stops once the body holds this many bytes or more.
    std::size_t stop_at = 0;
    // Asked after each chunk with the body and where it ended before that chunk: true stops.
    std::function<bool(std::string_view body, std::size_t previous_end)> enough;
};

struct PinnedAnswer {
    long status = 0;
    std::string final_url;
    std::string body;
    // The body broke off (a read error or the deadline) before its end or the stop.
    bool broken_off = false;
};

// Nothing when an address is refused, there are too many redirects, a Location cannot be
// used, or no answer's head arrived in time. The body is read for a 2xx answer only.
std::optional<PinnedAnswer> pinned_get(const PinnedGet& get, const url::Url& address);

}  // namespace brind::chrome::detail
