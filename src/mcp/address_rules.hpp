#pragma once
// Which addresses may carry a credential: https anywhere, plain http only to this computer.

#include <string_view>

namespace brind::mcp {

// http with a host that is exactly 127.0.0.1, localhost or [::1] once parsed, and no user
// name or password ("http://localhost:x@evil.example/" is not loopback).
bool is_loopback_http_address(std::string_view address);
// https, or loopback http as above.
bool may_carry_credentials(std::string_view address);

}  // namespace brind::mcp
