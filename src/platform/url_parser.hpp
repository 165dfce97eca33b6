#pragma once
// Internal to the URL parser: the URL record the state machine fills in.

#include "platform/result.hpp"
#include "platform/url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brind::url::detail {

enum class Scheme : std::uint8_t { other, http, https, ws, wss, ftp, file };

Scheme scheme_kind(std::string_view scheme);
// 80, 443, 21 for the special schemes that have one; -1 otherwise.
int default_port(Scheme scheme);

// The components of a URL while it is being parsed. The path is kept serialised: each
// segment of a list path is "/" followed by the segment, so "/a/b" is « "a", "b" » and "/"
// is « "" »; an opaque path is its text.
struct Record {
    std::string scheme;
    Scheme kind = Scheme::other;
    std::string username;
    std::string password;
    HostType host_type = HostType::none;
    std::string host;  // serialised
    int port = -1;
    std::string path;
    bool opaque_path = false;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;
    // The parser's buffer: a drive letter read where a file URL's host stands, which starts
    // the path.
    std::string segment;

    bool special() const { return kind != Scheme::other; }
    // Empties every component but keeps the buffers' capacity.
    void clear();
};

// The basic URL parser over `input`, which is valid UTF-8 with no leading or trailing C0
// control or space and no tab or newline. Fills `url` or fails with the fault's description.
Result<void> run_parser(std::string_view input, const Url* base, Record& url);

}  // namespace brind::url::detail
