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

namespace brind::llm {

// Whether `url` is an address the HTTP layer can send to: "http://" or "https://" in any
// case, a host (a bracketed IPv6 address must be whole and valid), an optional port of
// digits up to 65535, and no blank or control character anywhere.
bool is_usable_http_address(std::string_view url);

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
