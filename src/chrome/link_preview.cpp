#include "chrome/link_preview.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "chrome/pinned_fetch.hpp"
#include "platform/images.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "search/html_entities.hpp"

namespace brind::chrome {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_head_end = "</head>";

std::string preview_user_agent(const LinkPreviewHosts& hosts) {
    return "Mozilla/5.0 (compatible; BrindlemarshLinkPreview/1.0; +" + hosts.product_site + ") Twitterbot/1.0";
}

// The start of the value of `content=` in `tag` (a lower-cased span) and its quote.
std::optional<std::pair<std::size_t, char>> content_value_start(std::string_view tag) {
    if (auto at = tag.find("content=\""); at != std::string_view::npos) return std::pair{at + 9, '"'};
    if (auto at = tag.find("content='"); at != std::string_view::npos) return std::pair{at + 9, '\''};
    return std::nullopt;
}

// The four attribute forms that name `key`: property= and name=, each with either quote.
std::array<std::string, 4> key_forms(std::string_view key) {
    std::array<std::string, 4> forms;
    std::size_t i = 0;
    for (std::string_view attribute : {"property=", "name="})
        for (char quote : {'"', '\''}) forms[i++] = std::string(attribute) + quote + std::string(key) + quote;
    return forms;
}

bool names_key(std::string_view tag, const std::array<std::string, 4>& forms) {
    for (const auto& form : forms)
        if (tag.find(form) != std::string_view::npos) return true;
    return false;
}

// The host of the address the page came from, every leading "www." gone.
std::string answer_host(const url::Url& final_address) {
    std::string_view host = final_address.hostname();
    while (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
}

bool head_ended(std::string_view body, std::size_t previous_end) {
    const std::size_t from = previous_end > k_head_tag_overlap ? previous_end - k_head_tag_overlap : 0;
    return text::find_ascii_folded(body.substr(from), k_head_end) != std::string_view::npos;
}

std::optional<std::string> preview_picture(const LinkPreviewServices& services, std::string_view page,
                                           const url::Url& base) {
    auto value = meta_content(page, "og:image");
    if (!value) value = meta_content(page, "twitter:image");
    if (!value) return std::nullopt;
    auto address = url::join(base, *value);
    if (!address || address->scheme() != "https" || address->host_type() != url::HostType::domain)
        return std::nullopt;
    detail::PinnedGet get{preview_user_agent(services.hosts), services.ca_file, services.resolve,
                          Clock::now() + services.preview_time_limit, 0, k_largest_preview_picture + 1, {}};
    auto answer = detail::pinned_get(get, *address);
    if (!answer || answer->broken_off || answer->status < 200 || answer->status > 299) return std::nullopt;
    return image_data_url(answer->body, k_largest_preview_picture);
}

}  // namespace

std::optional<std::string> meta_content(std::string_view page, std::string_view key) {
    const std::string folded = text::ascii_lower(page);
    const std::string_view lower = folded;
    const auto forms = key_forms(key);
    std::size_t offset = 0;
    for (;;) {
        const std::size_t open = lower.find("<meta", offset);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = lower.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        offset = close;
        const std::string_view tag = lower.substr(open, close - open);
        if (!names_key(tag, forms)) continue;
        const auto start = content_value_start(tag);
        if (!start) continue;
        const std::size_t end = tag.find(start->second, start->first);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view raw = page.substr(open + start->first, end - start->first);
        std::string value = search::decode_html_entities(text::trim(raw));
        if (!value.empty()) return value;
    }
}

std::optional<std::string> title_element_text(std::string_view page) {
    const std::string lower = text::ascii_lower(page);
    const std::size_t open = lower.find("<title");
    if (open == std::string::npos) return std::nullopt;
    const std::size_t start = lower.find('>', open);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = lower.find("</title", start + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string title = search::decode_html_entities(text::collapse_white_space(page.substr(start + 1, end - start - 1)));
    if (title.empty()) return std::nullopt;
    return title;
}

bool is_social_host(std::string_view host, const LinkPreviewHosts& hosts) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = text::ascii_lower(host);
    for (const auto& row : hosts.social) {
        if (name == row) return true;
        if (name.size() > row.size() && name.ends_with(row) && name[name.size() - row.size() - 1] == '.') return true;
    }
    return false;
}

std::optional<std::string> image_data_url(std::string_view bytes, std::size_t largest) {
    if (bytes.empty() || bytes.size() > largest) return std::nullopt;
    auto starts = [&](std::string_view sign, std::size_t at = 0) { return bytes.substr(at).starts_with(sign); };
    std::string_view type;
    if (bytes.size() >= 4 && starts("\x89PNG")) type = "image/png";
    else if (bytes.size() >= 4 && starts(std::string_view("\0\0\1\0", 4))) type = "image/x-icon";
    else if (bytes.size() >= 4 && starts("GIF8")) type = "image/gif";
    else if (bytes.size() >= 3 && starts("\xFF\xD8\xFF")) type = "image/jpeg";
    else if (bytes.size() >= 13 && starts("RIFF") && starts("WEBP", 8)) type = "image/webp";
    else return std::nullopt;
    return images::data_url(type, bytes);
}

std::optional<LinkPreview> link_preview(const LinkPreviewServices& services, std::string_view url) {
    auto link = url::parse(text::trim(url));
    if (!link || link->scheme() != "https" || !link->username().empty() || !link->password().empty() ||
        !link->has_host() || !is_social_host(link->hostname(), services.hosts))
        return std::nullopt;

    // The page: its head is enough, and one limit covers every hop.
    detail::PinnedGet get{preview_user_agent(services.hosts), services.ca_file, services.resolve,
                          Clock::now() + services.preview_time_limit, k_most_preview_redirects, k_page_head_bytes,
                          head_ended};
    auto answer = detail::pinned_get(get, *link);
    if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
    if (answer->broken_off && answer->body.empty()) return std::nullopt;
    auto final_address = url::parse(answer->final_url);
    if (!final_address) return std::nullopt;

    const std::string page = text::lossy_utf8(answer->body);
    LinkPreview preview;
    preview.host = answer_host(*final_address);
    auto title = meta_content(page, "og:title");
    if (!title) title = meta_content(page, "twitter:title");
    if (!title) title = title_element_text(page);
    preview.title = title ? std::move(*title) : preview.host;
    preview.image = preview_picture(services, page, *final_address);
    return preview;
}

nlohmann::ordered_json link_preview_json(const std::optional<LinkPreview>& preview) {
    if (!preview) return nullptr;
    nlohmann::ordered_json out;
    out["title"] = preview->title;
    out["image"] = preview->image ? nlohmann::ordered_json(*preview->image) : nlohmann::ordered_json(nullptr);
    out["host"] = preview->host;
    return out;
}

}  // namespace brind::chrome
