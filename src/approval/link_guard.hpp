#pragma once
// The read record of a Chat-side turn: the web addresses the chat may open once it has read
// the user's files, and the flag that it has. A chat that carries local material may only
// open what the user or its own web searches gave it, so nothing it read can leave in an
// address.

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::approval {

// The one form in which web addresses are compared: the address as the URL parser
// serialises it, without its fragment and without one trailing slash of its path. Nothing
// for any scheme but http and https, or for a text that does not parse.
std::optional<std::string> canonicalize_http_url(std::string_view text);

// The web links in a text the user wrote, in the order they start, as written: each "http"
// (in any case) directly followed by "://" or "s://" starts one, which runs to the first
// white space, < > " ' or backquote, or the end. Trailing . , ; : ! ? are dropped, and so is
// a closing ) ] } that the link holds more often than its opening partner. A bare scheme
// ("https://") is no link.
std::vector<std::string> links_in_user_text(std::string_view text);

class LinkGuard {
public:
    // `links` in any spelling; they are kept in their compared form.
    LinkGuard(std::span<const std::string> links, bool local_material);

    bool has_local_material() const;
    void mark_local_material();
    // Whether a page may be opened at `url`: any page until the chat holds local material,
    // then only a known address.
    bool may_open(std::string_view url) const;
    // The known addresses, in their compared form.
    std::set<std::string> links() const;
    // Adds addresses the chat was given by a search; texts that do not canonicalise are skipped.
    void add_links(std::span<const std::string> urls);

private:
    mutable std::mutex mutex_;  // guards links_ and local_material_ together
    std::set<std::string> links_;
    bool local_material_ = false;
};

}  // namespace brind::approval
