#pragma once
// What every provider request shares before it goes out: the check that it can be formed at
// all, and the key header, which is left out when there is no key.
//
// A request to an address that is no http or https address, or with a key that holds a
// control character, can never succeed, however often it is tried: it fails at once with a
// plain error (never a Transient, so nobody retries it) that says which setting to correct.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/provider_errors.hpp"
#include "platform/result.hpp"

namespace brind::llm {

// The one check of an address a provider request may go to, used wherever one is taken
// (a custom provider's save, every request, and so the connection test): success when `url`
// is one the HTTP layer can send to, else the fault in a few words ("invalid IPv6 address").
// The address must read as a URL to the platform URL parser, with the scheme http or https
// (any case) written with its "//", a host (an IPv6 zone id is refused), a port up to 65535,
// and no blank or control character anywhere.
Result<void> check_http_address(std::string_view url);

// Whether a key can travel in a header: no control character (tab included) and no DEL.
bool is_sendable_key(std::string_view key);

// The plain error for a request that cannot be formed, or success. `base_url` is the address
// the user set, named in the text (with its secrets hidden); `url` is the address the request
// goes to. The key is checked first.
ProviderResult<void> check_provider_request(std::string_view label, std::string_view base_url, std::string_view url,
                                            std::string_view key);

// Adds `name: {prefix}{key}` to the headers unless the key is empty: a provider that needs no
// key is sent none, rather than an empty credential.
void add_key_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                    std::string_view prefix, std::string_view key);

}  // namespace brind::llm
