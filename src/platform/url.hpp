#pragma once
// Web addresses read the way a browser reads them: the WHATWG URL parser with its
// serialisation, origins and relative joins, checked against the web-platform-tests data.
//
// Which parser where:
// - This one wherever the program reads, compares or shows an address as a browser would:
//   the browser pane and its off-limits rule, page reading and research, link previews and
//   joins against a page address, connector addresses and OAuth metadata checks.
// - curl's URL API stays in the HTTP layer for what curl itself will send: its redirect loop
//   and the origins it compares to drop credentials on a redirect are judged by the same
//   parser that makes the request, so the check and the transfer cannot disagree.

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::url {

// The description carried by each failure.
inline constexpr std::string_view k_empty_host = "empty host";
inline constexpr std::string_view k_invalid_idn = "invalid international domain name";
inline constexpr std::string_view k_invalid_port = "invalid port number";
inline constexpr std::string_view k_invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view k_invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view k_invalid_domain_char = "invalid domain character";
inline constexpr std::string_view k_relative_without_base = "relative URL without a base";
inline constexpr std::string_view k_relative_with_opaque_base =
    "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view k_host_on_opaque_base =
    "a cannot-be-a-base URL doesn\u2019t have a host to set";
inline constexpr std::string_view k_too_long = "URLs more than 4 GB are not supported";

// The kind of a URL's host. `none` is the null host of "mailto:x" or "a:/b"; `empty` is the
// empty host of "file:///x" or "x:///y".
enum class HostType : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

// A URL's origin: a (scheme, host, port) tuple for http, https, ws, wss and ftp (and for blob
// URLs of those), opaque for everything else.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;  // serialised ("[::1]" for IPv6)
    std::optional<std::uint16_t> port;

    // "https://example.com:8443", or "null" when opaque.
    std::string serialize() const;
};

// Same origin: two tuple origins with equal scheme, host and port. An opaque origin is
// treated as matching nothing, since a copy cannot tell whether it came from the same URL.
bool same_origin(const Origin& a, const Origin& b);

// A parsed URL. It holds its serialisation and where each component lies in it; the views
// returned by the accessors live as long as the Url. The accessors answer what the URL API
// of a browser answers for the same address.
class Url {
public:
    std::string_view href() const { return href_; }
    // "https:"; scheme() is the same without the colon.
    std::string_view protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
    std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
    std::string_view username() const;
    std::string_view password() const;
    // "example.com:8080"; hostname() without the port. Both empty when there is no host.
    std::string_view host() const;
    std::string_view hostname() const;
    // The port as text, empty when it is absent or the scheme's default.
    std::string_view port() const;
    std::optional<std::uint16_t> port_number() const;
    std::string_view pathname() const;
    // "?q" and "#f", each empty when the component is absent or empty.
    std::string_view search() const;
    std::string_view hash() const;
    // The query and fragment without their marks; nullopt when absent ("a:b?" has "").
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    HostType host_type() const { return host_type_; }
    bool has_host() const { return host_type_ != HostType::none; }
    // "mailto:x" and "about:blank" have opaque paths: no host, a path that is not a list.
    bool has_opaque_path() const { return opaque_path_; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const { return special_; }

    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend struct UrlBuilder;
    Url() = default;

    std::string href_;
    std::uint32_t scheme_end_ = 0;      // the ':' after the scheme
    std::uint32_t username_end_ = 0;    // with a host: end of the username
    std::uint32_t host_start_ = 0;      // with a host: first byte of the host
    std::uint32_t host_end_ = 0;        // with a host: end of the host, before ":port"
    std::uint32_t path_start_ = 0;
    std::uint32_t query_start_ = 0;     // the '?' (k_absent when there is no query)
    std::uint32_t fragment_start_ = 0;  // the '#' (k_absent when there is no fragment)
    std::int32_t port_ = -1;
    HostType host_type_ = HostType::none;
    bool opaque_path_ = false;
    bool special_ = false;

    static constexpr std::uint32_t k_absent = UINT32_MAX;
    std::uint32_t path_end() const;
};

// Parses `input` (bytes; text that is not UTF-8 is read with each invalid sequence as
// U+FFFD) as a URL, relative to `base` when one is given. Never throws.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// `relative` resolved against `base`, as a link on the page at `base` resolves: absolute
// addresses stand, relative and scheme-relative ones are completed from the base.
Result<Url> join(const Url& base, std::string_view relative);

namespace detail {
// parse() with another size limit for the serialisation, so the refusal can be tested
// without building a 4 GB address.
Result<Url> parse_with_limit(std::string_view input, const Url* base, std::size_t max_href);
}  // namespace detail

}  // namespace brind::url
