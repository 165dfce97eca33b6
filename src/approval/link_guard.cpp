#include "approval/link_guard.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace brind::approval {

namespace {

constexpr std::string_view k_link_stops = "<>\"'`";
constexpr std::string_view k_trailing_punctuation = ".,;:!?";

bool white_space_at(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at);
    return text::trim_start(rest).size() != rest.size();
}

char opening_partner(char closing) {
    switch (closing) {
        case ')': return '(';
        case ']': return '[';
        case '}': return '{';
        default: return '\0';
    }
}

// Drops what a sentence puts after a link: its full stop, or the bracket around it, while
// a bracket pair of the address itself stays.
void trim_link_end(std::string& link) {
    while (!link.empty()) {
        const char last = link.back();
        if (k_trailing_punctuation.find(last) != std::string_view::npos) {
            link.pop_back();
            continue;
        }
        const char open = opening_partner(last);
        if (open && std::count(link.begin(), link.end(), last) > std::count(link.begin(), link.end(), open)) {
            link.pop_back();
            continue;
        }
        return;
    }
}

}  // namespace

std::optional<std::string> canonicalize_http_url(std::string_view text) {
    auto parsed = url::parse(text::trim(text));
    if (!parsed) return std::nullopt;
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
    // In a serialised address "#" and "?" are escaped everywhere but where they start the
    // fragment and the query, so the first of each is the mark.
    std::string href(parsed->href());
    if (const auto hash = href.find('#'); hash != std::string::npos) href.erase(hash);
    const auto query = std::min(href.find('?'), href.size());
    std::string head = href.substr(0, query);
    if (head.ends_with('/')) head.pop_back();
    return head + href.substr(query);
}

std::vector<std::string> links_in_user_text(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    std::vector<std::string> links;
    for (std::size_t at = lower.find("http"); at != std::string::npos; at = lower.find("http", at + 1)) {
        std::size_t scheme = 0;
        if (lower.compare(at + 4, 3, "://") == 0)
            scheme = 7;
        else if (lower.compare(at + 4, 4, "s://") == 0)
            scheme = 8;
        else
            continue;
        std::size_t end = at;
        while (end < text.size() && k_link_stops.find(text[end]) == std::string_view::npos &&
               !white_space_at(text, end))
            ++end;
        std::string link(text.substr(at, end - at));
        trim_link_end(link);
        if (link.size() > scheme) links.push_back(std::move(link));
    }
    return links;
}

LinkGuard::LinkGuard(std::span<const std::string> links, bool local_material) : local_material_(local_material) {
    add_links(links);
}

bool LinkGuard::has_local_material() const {
    std::lock_guard lock(mutex_);
    return local_material_;
}

void LinkGuard::mark_local_material() {
    std::lock_guard lock(mutex_);
    local_material_ = true;
}

bool LinkGuard::may_open(std::string_view url) const {
    const std::optional<std::string> form = canonicalize_http_url(url);
    std::lock_guard lock(mutex_);
    if (!local_material_) return true;
    return form && links_.contains(*form);
}

std::set<std::string> LinkGuard::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

void LinkGuard::add_links(std::span<const std::string> urls) {
    std::vector<std::string> forms;
    for (const auto& url : urls)
        if (auto form = canonicalize_http_url(url)) forms.push_back(std::move(*form));
    std::lock_guard lock(mutex_);
    for (auto& form : forms) links_.insert(std::move(form));
}

}  // namespace brind::approval
