#include "chrome/link_preview.hpp"

#include <mutex>
#include <unordered_map>

#include "chrome/pinned_fetch.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace brind::chrome {

namespace {

using Clock = std::chrono::steady_clock;

// Every answer of the icon service, by normalised host; an empty value records a host without
// a usable icon. Lives until the process ends.
struct IconCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> entries;
};

IconCache& icon_cache() {
    static auto* cache = new IconCache;
    return *cache;
}

bool is_host_label(std::string_view label) {
    if (label.empty() || label.size() > k_longest_icon_label || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!text::is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

// What the service answered: an icon or none (both kept), or nothing when the transfer failed.
std::optional<std::optional<std::string>> fetch_icon(const LinkPreviewServices& services, const std::string& host) {
    auto address = url::parse(services.hosts.favicon_service + host + ".ico");
    if (!address) return std::nullopt;
    detail::PinnedGet get{std::string(k_icon_user_agent), services.ca_file, services.resolve,
                          Clock::now() + services.icon_time_limit, k_most_preview_redirects, k_largest_site_icon + 1,
                          {}};
    auto answer = detail::pinned_get(get, *address);
    if (!answer) return std::nullopt;
    if (answer->status < 200 || answer->status > 299) return std::optional<std::string>();
    if (answer->body.size() > k_largest_site_icon) return std::optional<std::string>();
    if (answer->broken_off) return std::nullopt;
    return image_data_url(answer->body, k_largest_site_icon);
}

}  // namespace

std::optional<std::string> normalise_icon_host(std::string_view host) {
    std::string_view name = text::trim(host);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    std::string folded = text::ascii_lower(name);
    if (folded.size() > k_longest_icon_host || folded.find('.') == std::string::npos) return std::nullopt;
    for (std::string_view label : text::split(folded, "."))
        if (!is_host_label(label)) return std::nullopt;
    return folded;
}

std::optional<std::string> site_icon(const LinkPreviewServices& services, std::string_view host) {
    const auto name = normalise_icon_host(host);
    if (!name) return std::nullopt;
    auto& cache = icon_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.entries.find(*name); it != cache.entries.end()) return it->second;
    }
    auto icon = fetch_icon(services, *name);
    if (!icon) return std::nullopt;
    std::lock_guard lock(cache.mutex);
    cache.entries[*name] = *icon;
    return *icon;
}

void reset_site_icon_cache() {
    auto& cache = icon_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

}  // namespace brind::chrome
