// Random bytes through the URL parser, without a base and, when the bytes hold a newline,
// with the text before it as the base. Every URL that parses must read back from its own
// serialisation unchanged, and its accessors must put that serialisation back together.

#include "platform/url.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace url = brind::url;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s:\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

std::string from_accessors(const url::Url& u) {
    std::string out(u.protocol());
    if (u.has_host()) {
        out += "//";
        if (!u.username().empty() || !u.password().empty()) {
            out += u.username();
            if (!u.password().empty()) (out += ':') += u.password();
            out += '@';
        }
        out += u.host();
    } else if (u.pathname().starts_with("//")) {
        out += "/.";
    }
    out += u.pathname();
    if (const auto q = u.query()) (out += '?') += *q;
    if (const auto f = u.fragment()) (out += '#') += *f;
    return out;
}

void check(const url::Url& u) {
    const std::string rebuilt = from_accessors(u);
    if (rebuilt != u.href()) broken("accessors disagree with href", u.href(), rebuilt);
    const auto again = url::parse(u.href());
    if (!again) broken("href does not parse again", u.href(), again.error().message());
    if (again->href() != u.href()) broken("href changes when parsed again", u.href(), again->href());
    (void)u.origin().serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (const auto u = url::parse(in)) check(*u);
    const std::size_t newline = in.find('\n');
    if (newline == std::string_view::npos) return 0;
    if (const auto base = url::parse(in.substr(0, newline)))
        if (const auto u = url::parse(in.substr(newline + 1), &*base)) check(*u);
    return 0;
}
