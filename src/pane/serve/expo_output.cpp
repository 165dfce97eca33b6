#include "pane/serve/expo_output.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brind::pane {
namespace {

constexpr char k_esc = '\x1b';
constexpr char k_bel = '\x07';
constexpr std::string_view k_exp_scheme = "exp://";
constexpr std::string_view k_localhost = "localhost:";
constexpr std::uint16_t k_probe_port = 80;

// The index just past a control sequence whose "[" is at `open`.
std::size_t end_of_control_sequence(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i)
        if (text::is_ascii_letter(s[i])) return i + 1;
    return s.size();
}

// The index just past an operating-system command whose "]" is at `open`.
std::size_t end_of_os_command(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == k_bel) return i + 1;
        if (s[i] == k_esc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
}

}  // namespace

std::string strip_terminal_codes(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\r') {
            ++i;
        } else if (c != k_esc) {
            out += c;
            ++i;
        } else if (i + 1 == line.size()) {
            ++i;
        } else if (line[i + 1] == '[') {
            i = end_of_control_sequence(line, i + 1);
        } else if (line[i + 1] == ']') {
            i = end_of_os_command(line, i + 1);
        } else {
            ++i;  // the character after it is looked at as an ordinary one
        }
    }
    return out;
}

std::optional<std::string> find_exp_address(std::string_view line) {
    const std::size_t start = line.find(k_exp_scheme);
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < line.size()) {
        if (line[end] == '"' || line[end] == '\'') break;
        const text::DecodedChar d = text::decode_char(line, end);
        if (d.valid && text::is_unicode_space(d.value)) break;
        end += d.len;
    }
    if (end - start <= k_exp_scheme.size()) return std::nullopt;
    return std::string(line.substr(start, end - start));
}

std::optional<std::uint16_t> find_localhost_port(std::string_view line) {
    for (std::size_t at = line.find(k_localhost); at != std::string_view::npos;
         at = line.find(k_localhost, at + 1)) {
        const auto [value, length] = text::leading_number(line.substr(at + k_localhost.size()));
        if (length == 0) continue;
        if (!value || *value > 0xFFFF) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    }
    return std::nullopt;
}

std::optional<std::string> json_string_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('"', at + key.size());
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> tunnel_host_in_manifest(std::string_view manifest, std::string_view host_suffix) {
    if (host_suffix.empty()) return std::nullopt;
    if (auto host = json_string_after(manifest, "\"hostUri\":"); host && host->find(host_suffix) != std::string::npos)
        return host;
    std::optional<std::string> url = json_string_after(
        manifest, R"("launchAsset":{"key":"bundle","contentType":"application/javascript","url":)");
    if (!url) url = json_string_after(manifest, "\"url\":");
    if (!url) return std::nullopt;
    const std::size_t scheme = url->find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string host = url->substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    if (host.find(host_suffix) == std::string::npos) return std::nullopt;
    return host;
}

std::optional<std::string> find_lan_address(std::string_view probe) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(k_probe_port);
    if (::inet_pton(AF_INET, std::string(probe).c_str(), &target.sin_addr) != 1) return std::nullopt;
    process::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    const std::uint32_t address = ntohl(local.sin_addr.s_addr);
    if (address == 0 || (address >> 24) == 127) return std::nullopt;
    char dotted[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted)) return std::nullopt;
    return std::string(dotted);
}

}  // namespace brind::pane
