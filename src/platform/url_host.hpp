#pragma once
// Internal to the URL parser: hosts (domains by UTS #46, IPv4, IPv6, opaque hosts).

#include "platform/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace brind::url::detail {

// Parses the host text of a URL and writes its serialisation to `out`. `special` selects the
// rules of http, https, ws, wss, ftp and file (percent-decoding, domain to ASCII, IPv4);
// otherwise the text is an opaque host (or an IPv6 address in brackets). An empty `input`
// is only valid for a non-special URL, where it is the empty host. A failure is one of the
// fault descriptions of url.hpp.
using HostResult = std::expected<HostType, std::string_view>;
HostResult parse_host(std::string_view input, bool special, std::string& out);

}  // namespace brind::url::detail
