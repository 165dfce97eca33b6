#pragma once
// Reading what a mobile project's development server prints: the terminal codes it colours
// its lines with, the address a phone opens, the port it names, the tunnel host its manifest
// gives, and this machine's address on the local network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::pane {

// The line without carriage returns and without terminal codes: control sequences (ESC "["
// up to and including the first ASCII letter) and operating-system commands (ESC "]" up to
// BEL or ESC "\"), either running to the end of the line when unterminated. Any other ESC is
// dropped and the character after it kept.
std::string strip_terminal_codes(std::string_view line);

// The "exp://" token of a line: from the scheme up to the first Unicode white space, double
// or single quote; nothing when there is none or it is only the scheme.
std::optional<std::string> find_exp_address(std::string_view line);

// The port of "localhost:" directly followed by ASCII digits, when their value fits 16 bits.
std::optional<std::uint16_t> find_localhost_port(std::string_view line);

// The text between the two double quotes that follow `key` in `text`, verbatim (escapes are
// not decoded); nothing when the key or a quote is missing.
std::optional<std::string> json_string_after(std::string_view text, std::string_view key);

// The tunnel's public host named by a manifest: its "hostUri", else the host of its launch
// asset's address (or of its first "url"), when that contains `host_suffix`.
std::optional<std::string> tunnel_host_in_manifest(std::string_view manifest, std::string_view host_suffix);

// The IPv4 address, in dotted form, that this machine would send from towards `probe` (an
// IPv4 address; port 80). A UDP socket is connected, which only picks the route: no packet
// is sent. Nothing when there is no route or the address is 0.0.0.0 or in 127.0.0.0/8.
std::optional<std::string> find_lan_address(std::string_view probe);

}  // namespace brind::pane
