// The basic URL parser: one state machine over the prepared input, with the pointer moving
// as the URL Standard moves it. States that read runs of ordinary characters (queries,
// fragments, opaque paths) take the whole run at once and leave the pointer on its last byte;
// the path state reads segment after segment and stops on the '?' or '#' after the last one.
// The runs are scanned for their delimiters and the bytes to encode sixteen at a time (SSE2).
// The input is UTF-8 and every delimiter is ASCII, so reading bytes instead of code points
// changes nothing: every byte above 0x7F is percent-encoded wherever it is kept.

#include "platform/url_parser.hpp"

#include "platform/url_host.hpp"
#include "platform/url_percent.hpp"

#include <cstddef>

namespace brind::url::detail {

Scheme scheme_kind(std::string_view s) {
    if (s == "http") return Scheme::http;
    if (s == "https") return Scheme::https;
    if (s == "ws") return Scheme::ws;
    if (s == "wss") return Scheme::wss;
    if (s == "ftp") return Scheme::ftp;
    if (s == "file") return Scheme::file;
    return Scheme::other;
}

int default_port(Scheme scheme) {
    switch (scheme) {
    case Scheme::http: case Scheme::ws: return 80;
    case Scheme::https: case Scheme::wss: return 443;
    case Scheme::ftp: return 21;
    default: return -1;
    }
}

void Record::clear() {
    scheme.clear();
    kind = Scheme::other;
    username.clear();
    password.clear();
    host_type = HostType::none;
    host.clear();
    port = -1;
    path.clear();
    opaque_path = false;
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
    segment.clear();
}

namespace {

constexpr int k_eof = -1;

enum class State : std::uint8_t {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority,
    relative, relative_slash, special_authority_slashes, special_authority_ignore_slashes,
    authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query,
    fragment,
};

// Where host, port and list-path text ends, in special URLs and in the others.
constexpr std::uint8_t k_special_ends = d_slash | d_backslash | d_query | d_fragment;
constexpr std::uint8_t k_other_ends = d_slash | d_query | d_fragment;

constexpr bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// A serialised list path whose first segment is a drive letter such as "C:".
bool first_segment_is_normalized_drive(std::string_view path) {
    return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) &&
           path[2] == ':' && (path.size() == 3 || path[3] == '/');
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
    const auto pct_e = [](std::string_view t) {
        return t.size() == 3 && t[0] == '%' && t[1] == '2' && (t[2] | 0x20) == 'e';
    };
    switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && pct_e(s.substr(1))) || (pct_e(s.substr(0, 3)) && s[3] == '.');
    case 6: return pct_e(s.substr(0, 3)) && pct_e(s.substr(3));
    default: return false;
    }
}

class Parser {
public:
    Parser(std::string_view input, const Url* base, Record& url, std::string& buffer)
        : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), base_(base), url_(url),
          buffer_(buffer) {}

    Result<void> run() {
        for (;;) {
            if (!step()) return fail(std::string(error_));
            if (p_ >= n_) return {};
            ++p_;
        }
    }

private:
    std::string_view in_;
    std::ptrdiff_t n_;
    const Url* base_;
    Record& url_;
    std::string& buffer_;
    std::ptrdiff_t p_ = 0;
    State state_ = State::scheme_start;
    std::string_view error_;  // the fault's description once a state has failed
    // Where the host ends, when the authority state's scan found it (no brackets), or -1.
    std::ptrdiff_t host_end_ = -1;

    bool failed(std::string_view description) {
        error_ = description;
        return false;
    }

    int c() const { return p_ < n_ ? static_cast<unsigned char>(in_[p_]) : k_eof; }
    int at(std::ptrdiff_t i) const { return i < n_ ? static_cast<unsigned char>(in_[i]) : k_eof; }
    // The input from the pointer on.
    std::string_view rest() const { return in_.substr(static_cast<std::size_t>(p_)); }
    bool special() const { return url_.special(); }
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
    // Where host, port and list-path text ends.
    bool ends_authority(int c) const { return c == k_eof || c == '?' || c == '#' || is_slash(c); }
    // The first position from `from` on that ends the authority (as ends_authority) or holds
    // one of `Delimiters`, or the input's end.
    template <std::uint8_t Delimiters = 0>
    std::ptrdiff_t find_authority_end(std::ptrdiff_t from) const {
        const auto at = static_cast<std::size_t>(from);
        const std::size_t end = special() ? find_delimiter<k_special_ends | Delimiters>(in_, at)
                                          : find_delimiter<k_other_ends | Delimiters>(in_, at);
        return static_cast<std::ptrdiff_t>(end);
    }
    // Appends the input from the pointer up to the first of `Delimiters`, encoded with `Set`,
    // and returns where it stopped.
    template <EncodeSet Set, std::uint8_t Delimiters>
    std::ptrdiff_t append_until(std::string& out) const {
        return static_cast<std::ptrdiff_t>(
            append_encoded_until<Set, Delimiters>(out, in_, static_cast<std::size_t>(p_)));
    }
    bool base_is_file() const { return base_ && base_->scheme() == "file"; }

    void start_query() {
        url_.has_query = true;
        url_.query.clear();
        state_ = State::query;
    }
    void start_fragment() {
        url_.has_fragment = true;
        url_.fragment.clear();
        state_ = State::fragment;
    }

    void copy_base_authority() {
        url_.username = base_->username();
        url_.password = base_->password();
        url_.host_type = base_->host_type();
        url_.host = base_->hostname();
        url_.port = base_->port_number() ? *base_->port_number() : -1;
    }
    void copy_base_path_and_query() {
        url_.path = base_->pathname();
        const auto query = base_->query();
        url_.has_query = query.has_value();
        url_.query = query.value_or("");
    }

    // Removes the last path segment, except a lone drive letter of a file URL.
    void shorten_path() {
        std::string& path = url_.path;
        if (path.empty()) return;
        if (url_.kind == Scheme::file && path.find('/', 1) == std::string::npos &&
            first_segment_is_normalized_drive(path))
            return;
        path.resize(path.rfind('/'));
    }

    bool step();
    void scheme_start_state();
    void scheme_state();
    void after_scheme();
    bool no_scheme_state();
    void relative_state();
    void relative_slash_state();
    bool authority_state();
    bool host_state();
    bool port_state();
    void file_state();
    void file_slash_state();
    bool file_host_state();
    void path_start_state();
    void path_state();
    void end_path_segment(std::size_t start, int c);
    void opaque_path_state();
    void query_state();
    void fragment_state();
};

bool Parser::step() {
    switch (state_) {
    case State::scheme_start: scheme_start_state(); break;
    case State::scheme: scheme_state(); break;
    case State::no_scheme: return no_scheme_state();
    case State::special_relative_or_authority:
        if (c() == '/' && at(p_ + 1) == '/') {
            state_ = State::special_authority_ignore_slashes;
            ++p_;
        } else {
            state_ = State::relative;
            --p_;
        }
        break;
    case State::path_or_authority:
        if (c() == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --p_;
        }
        break;
    case State::relative: relative_state(); break;
    case State::relative_slash: relative_slash_state(); break;
    case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c() == '/' && at(p_ + 1) == '/')
            ++p_;
        else
            --p_;
        break;
    case State::special_authority_ignore_slashes:
        if (c() != '/' && c() != '\\') {
            state_ = State::authority;
            --p_;
        }
        break;
    case State::authority: return authority_state();
    case State::host: return host_state();
    case State::port: return port_state();
    case State::file: file_state(); break;
    case State::file_slash: file_slash_state(); break;
    case State::file_host: return file_host_state();
    case State::path_start: path_start_state(); break;
    case State::path: path_state(); break;
    case State::opaque_path: opaque_path_state(); break;
    case State::query: query_state(); break;
    case State::fragment: fragment_state(); break;
    }
    return true;
}

void Parser::scheme_start_state() {
    // The scheme state reads the scheme from its first letter.
    state_ = is_alpha(c()) ? State::scheme : State::no_scheme;
    --p_;
}

void Parser::scheme_state() {
    // The scheme is read whole: the state would only append each character anyway.
    std::ptrdiff_t end = p_;
    for (int ch = at(end); is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.';
         ch = at(end))
        ++end;
    if (at(end) == ':') {
        const std::string_view scheme =
            in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_));
        // The size handed to the operation is not used: libstdc++ 12 may hand it the grown
        // capacity instead.
        url_.scheme.resize_and_overwrite(scheme.size(), [scheme](char* out, std::size_t) {
            for (std::size_t i = 0; i < scheme.size(); ++i)
                out[i] = ascii_lower(static_cast<unsigned char>(scheme[i]));
            return scheme.size();
        });
        p_ = end;
        after_scheme();
    } else {
        // Not a scheme after all: read the input again from its start as a relative URL.
        state_ = State::no_scheme;
        p_ = -1;
    }
}

void Parser::after_scheme() {
    url_.kind = scheme_kind(url_.scheme);
    if (url_.kind == Scheme::file) {
        state_ = State::file;
    } else if (special() && base_ && base_->scheme() == url_.scheme) {
        state_ = State::special_relative_or_authority;
    } else if (special()) {
        state_ = State::special_authority_slashes;
    } else if (at(p_ + 1) == '/') {
        state_ = State::path_or_authority;
        ++p_;
    } else {
        url_.opaque_path = true;
        url_.path.clear();
        state_ = State::opaque_path;
    }
}

bool Parser::no_scheme_state() {
    if (!base_) return failed(k_relative_without_base);
    if (base_->has_opaque_path() && c() != '#') {
        // "//host" names a host, which a base like "mailto:x" cannot lend a path to.
        if (rest().starts_with("//")) return failed(k_host_on_opaque_base);
        return failed(k_relative_with_opaque_base);
    }
    if (base_->has_opaque_path()) {
        url_.scheme = base_->scheme();
        url_.kind = scheme_kind(url_.scheme);
        url_.opaque_path = true;
        copy_base_path_and_query();
        start_fragment();
    } else {
        state_ = base_is_file() ? State::file : State::relative;
        --p_;
    }
    return true;
}

void Parser::relative_state() {
    url_.scheme = base_->scheme();
    url_.kind = scheme_kind(url_.scheme);
    const int ch = c();
    if (is_slash(ch)) {
        state_ = State::relative_slash;
        return;
    }
    copy_base_authority();
    copy_base_path_and_query();
    if (ch == '?') {
        start_query();
    } else if (ch == '#') {
        start_fragment();
    } else if (ch != k_eof) {
        url_.has_query = false;
        url_.query.clear();
        shorten_path();
        state_ = State::path;
        --p_;
    }
}

void Parser::relative_slash_state() {
    const int ch = c();
    if (special() && (ch == '/' || ch == '\\')) {
        state_ = State::special_authority_ignore_slashes;
    } else if (ch == '/') {
        state_ = State::authority;
    } else {
        copy_base_authority();
        state_ = State::path;
        --p_;
    }
}

// The whole authority is read at once. Everything before its last '@' is the user
// information (earlier '@'s encoded, the first ':' splitting user name from password);
// the host state then reads what follows. The same scan finds the first ':' after the last
// '@', where the host ends unless brackets follow that '@'.
bool Parser::authority_state() {
    std::ptrdiff_t end = p_;
    std::ptrdiff_t last_at = -1;
    std::ptrdiff_t colon = -1;
    bool bracket = false;
    for (;; ++end) {
        end = find_authority_end<d_at | d_colon | d_bracket>(end);
        const int ch = at(end);
        if (ch == '@') {
            last_at = end;
            colon = -1;
            bracket = false;
        } else if (ch == ':') {
            if (colon < 0) colon = end;
        } else if (ch == '[' || ch == ']') {
            bracket = true;
        } else {
            break;
        }
    }
    host_end_ = bracket ? -1 : colon >= 0 ? colon : end;
    state_ = State::host;
    if (last_at < 0) {
        --p_;
        return true;
    }
    if (last_at + 1 == end) return failed(k_empty_host);
    const std::string_view userinfo = in_.substr(static_cast<std::size_t>(p_),
                                                 static_cast<std::size_t>(last_at - p_));
    const std::size_t user_end = userinfo.find(':');
    append_encoded<userinfo_set>(url_.username, userinfo.substr(0, user_end));
    if (user_end != std::string_view::npos)
        append_encoded<userinfo_set>(url_.password, userinfo.substr(user_end + 1));
    p_ = last_at;
    return true;
}

bool Parser::host_state() {
    // The host ends where the authority does or at a ':' outside brackets.
    std::ptrdiff_t end = host_end_;
    host_end_ = -1;
    if (end < 0) {
        bool inside_brackets = false;
        for (end = p_;; ++end) {
            end = find_authority_end<d_colon | d_bracket>(end);
            const int ch = at(end);
            if (ch == '[' || ch == ']') {
                inside_brackets = ch == '[';
            } else if (ch != ':' || !inside_brackets) {
                break;
            }
        }
    }
    const std::string_view text = in_.substr(static_cast<std::size_t>(p_),
                                             static_cast<std::size_t>(end - p_));
    if (text.empty() && (special() || at(end) == ':')) return failed(k_empty_host);
    const auto host = parse_host(text, special(), url_.host);
    if (!host) return failed(host.error());
    url_.host_type = *host;
    if (at(end) == ':') {
        state_ = State::port;
        p_ = end;
    } else {
        state_ = State::path_start;
        p_ = end - 1;
    }
    return true;
}

bool Parser::port_state() {
    std::ptrdiff_t end = p_;
    long value = 0;
    for (; is_digit(at(end)); ++end) {
        value = value * 10 + (at(end) - '0');
        if (value > 65535) return failed(k_invalid_port);
    }
    if (!ends_authority(at(end))) return failed(k_invalid_port);
    if (end > p_) url_.port = value == default_port(url_.kind) ? -1 : static_cast<int>(value);
    state_ = State::path_start;
    p_ = end - 1;
    return true;
}

void Parser::file_state() {
    url_.scheme = "file";
    url_.kind = Scheme::file;
    url_.host_type = HostType::empty;
    url_.host.clear();
    const int ch = c();
    if (ch == '/' || ch == '\\') {
        state_ = State::file_slash;
        return;
    }
    state_ = State::path;
    if (!base_is_file()) {
        --p_;
        return;
    }
    url_.host_type = base_->host_type();
    url_.host = base_->hostname();
    copy_base_path_and_query();
    if (ch == '?') {
        start_query();
    } else if (ch == '#') {
        start_fragment();
    } else if (ch != k_eof) {
        url_.has_query = false;
        url_.query.clear();
        if (!starts_with_windows_drive_letter(rest()))
            shorten_path();
        else
            url_.path.clear();  // "C:/x" against a file base starts a new drive
        --p_;
    }
}

void Parser::file_slash_state() {
    if (c() == '/' || c() == '\\') {
        state_ = State::file_host;
        return;
    }
    if (base_is_file()) {
        url_.host_type = base_->host_type();
        url_.host = base_->hostname();
        const std::string_view base_path = base_->pathname();
        if (!starts_with_windows_drive_letter(rest()) && first_segment_is_normalized_drive(base_path))
            url_.path.append(base_path.substr(0, 3));
    }
    state_ = State::path;
    --p_;
}

bool Parser::file_host_state() {
    std::ptrdiff_t end = p_;
    for (int ch = at(end); ch != k_eof && ch != '/' && ch != '\\' && ch != '?' && ch != '#';
         ch = at(end))
        ++end;
    const std::string_view text = in_.substr(static_cast<std::size_t>(p_),
                                             static_cast<std::size_t>(end - p_));
    p_ = end - 1;
    if (is_windows_drive_letter(text)) {
        // "file://C:/x": the drive letter is the first path segment, not a host.
        buffer_.assign(text);
        state_ = State::path;
        return true;
    }
    state_ = State::path_start;
    if (text.empty()) {
        url_.host_type = HostType::empty;
        url_.host.clear();
        return true;
    }
    const auto host = parse_host(text, true, url_.host);
    if (!host) return failed(host.error());
    url_.host_type = *host;
    if (url_.host == "localhost") {
        url_.host_type = HostType::empty;
        url_.host.clear();
    }
    return true;
}

void Parser::path_start_state() {
    const int ch = c();
    if (special()) {
        state_ = State::path;
        if (ch != '/' && ch != '\\') --p_;
    } else if (ch == '?') {
        start_query();
    } else if (ch == '#') {
        start_fragment();
    } else if (ch != k_eof) {
        state_ = State::path;
        if (ch != '/') --p_;
    }
}

// Reads segment after segment while they end in a slash, and leaves the pointer on the
// '?' or '#' that ends the path (or past the input's end). Each segment is written to the
// path behind its '/' and taken back out when it is "." or "..".
void Parser::path_state() {
    const bool special_ends = special();
    for (;;) {
        const std::size_t start = url_.path.size();
        url_.path.push_back('/');
        if (!buffer_.empty()) {  // a drive letter the file host state read
            url_.path.append(buffer_);
            buffer_.clear();
        }
        p_ = special_ends ? append_until<path_set, k_special_ends>(url_.path)
                          : append_until<path_set, k_other_ends>(url_.path);
        const int ch = c();
        end_path_segment(start, ch);
        if (!is_slash(ch)) return;
        ++p_;
    }
}

// The segment is the path from `start` on, after its '/'.
void Parser::end_path_segment(std::size_t start, int ch) {
    std::string& path = url_.path;
    const std::string_view segment = std::string_view(path).substr(start + 1);
    const bool slash = is_slash(ch);
    if (is_double_dot(segment)) {
        path.resize(start);
        shorten_path();
        if (!slash) path.push_back('/');
    } else if (is_single_dot(segment)) {
        path.resize(start);
        if (!slash) path.push_back('/');
    } else if (url_.kind == Scheme::file && start == 0 && is_windows_drive_letter(segment)) {
        path[2] = ':';
    }
    if (ch == '?') start_query();
    if (ch == '#') start_fragment();
}

void Parser::opaque_path_state() {
    const int ch = c();
    if (ch == k_eof) return;
    if (ch == '?') {
        start_query();
    } else if (ch == '#') {
        start_fragment();
    } else if (ch == ' ') {
        // A space just before the query or fragment is encoded, so it cannot be lost at the
        // end of the path when the rest is cut off.
        const int next = at(p_ + 1);
        url_.path.append(next == '?' || next == '#' ? "%20" : " ");
    } else {
        p_ = append_until<c0_control_set, d_query | d_fragment | d_space>(url_.path) - 1;
    }
}

void Parser::query_state() {
    const int ch = c();
    if (ch == '#') {
        start_fragment();
    } else if (ch != k_eof) {
        p_ = (special() ? append_until<special_query_set, d_fragment>(url_.query)
                        : append_until<query_set, d_fragment>(url_.query)) - 1;
    }
}

void Parser::fragment_state() {
    if (c() == k_eof) return;
    append_encoded<fragment_set>(url_.fragment, rest());
    p_ = n_ - 1;
}

}  // namespace

Result<void> run_parser(std::string_view input, const Url* base, Record& url) {
    url.clear();
    return Parser(input, base, url, url.segment).run();
}

}  // namespace brind::url::detail
