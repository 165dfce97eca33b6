#pragma once
// Preview cards for links to the large social platforms, and small site icons for the page.
// Both read only a bounded piece of the answer and never load anything from an address that
// is not public: every address, each redirect hop included, passes the public-address test,
// and the connection goes to the very address that passed it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "search/page_reader.hpp"

namespace brind::chrome {

inline constexpr std::chrono::seconds k_link_preview_time_limit{10};
inline constexpr std::chrono::seconds k_site_icon_time_limit{6};
inline constexpr std::size_t k_page_head_bytes = 1'048'576;
inline constexpr std::size_t k_largest_preview_picture = 3'145'728;
inline constexpr std::size_t k_largest_site_icon = 65'536;
inline constexpr int k_most_preview_redirects = 10;
// Bytes of the previous read searched again, so that a closing head tag split across two
// chunks is found.
inline constexpr std::size_t k_head_tag_overlap = 6;
inline constexpr std::size_t k_longest_icon_host = 253;
inline constexpr std::size_t k_longest_icon_label = 63;

inline constexpr std::string_view k_icon_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";

// The fixed addresses the previews and icons use. Tests point them at local stand-ins.
struct LinkPreviewHosts {
    // Registrable domains, lower case, without a leading dot.
    std::vector<std::string> social = {
        "facebook.com", "fb.com",     "fb.me",       "instagram.com",    "tiktok.com",
        "youtube.com",  "youtu.be",   "x.com",       "twitter.com",      "t.me",
        "telegram.me",  "threads.net", "threads.com", "twitch.tv",        "mercadolibre.com",
        "spotify.com",  "linkedin.com", "discord.com", "discord.gg",
    };
    // Named in the previews' user agent.
    std::string product_site = "https://brindlemarsh.app";
    // The icon of a host is at this address + host + ".ico".
    std::string favicon_service = "https://icons.duckduckgo.com/ip3/";
};

struct LinkPreviewServices {
    LinkPreviewHosts hosts;
    search::Resolver resolve = search::system_resolve;
    // Only tests set it: the certificate authority of their local servers.
    std::string ca_file;
    std::chrono::milliseconds preview_time_limit = k_link_preview_time_limit;
    std::chrono::milliseconds icon_time_limit = k_site_icon_time_limit;
};

struct LinkPreview {
    std::string title;
    std::optional<std::string> image;  // a data URL
    std::string host;
};

// The decoded `content` of the first <meta> tag whose property or name is `key` (lower case)
// and whose value is not empty.
std::optional<std::string> meta_content(std::string_view page, std::string_view key);

// The text of the page's <title> element on one line, references decoded; nothing when it is
// missing or empty.
std::optional<std::string> title_element_text(std::string_view page);

// Whether `host` is one of the listed social domains or a subdomain of one.
bool is_social_host(std::string_view host, const LinkPreviewHosts& hosts = {});

// A data URL of a PNG, ICO, GIF, JPEG or WebP picture of 1 to `largest` bytes; nothing else.
std::optional<std::string> image_data_url(std::string_view bytes, std::size_t largest);

// The card of a social link, or nothing when the link is not one or its page cannot be read.
std::optional<LinkPreview> link_preview(const LinkPreviewServices& services, std::string_view url);

// {"title", "image", "host"} in that order, or null.
nlohmann::ordered_json link_preview_json(const std::optional<LinkPreview>& preview);

// The cache key of a host given to site_icon: trimmed, trailing dots gone, ASCII lower case,
// at most 253 bytes in 1 to 63-byte labels of letters, digits and inner hyphens, two at least.
std::optional<std::string> normalise_icon_host(std::string_view host);

// The icon of `host` as a data URL, or nothing. An answer of the icon service is kept for
// the life of the process; a failed transfer is not.
std::optional<std::string> site_icon(const LinkPreviewServices& services, std::string_view host);

// Empties the process-wide icon cache (tests only).
void reset_site_icon_cache();

}  // namespace brind::chrome
