#include "platform/url.hpp"

#include "platform/text.hpp"
#include "platform/url_parser.hpp"

#include <charconv>
#include <cstring>

namespace brind::url {

// Turns a finished record into a Url: its serialisation and the offsets of its components.
struct UrlBuilder {
    static bool has_credentials(const detail::Record& r) {
        return !r.username.empty() || !r.password.empty();
    }

    // A path that begins with an empty segment and has no host to separate it from the
    // scheme gets "/." in front, or "a:/.//b" would read back as host "b".
    static bool needs_path_dot(const detail::Record& r) {
        return r.host_type == HostType::none && !r.opaque_path && r.path.size() > 1 &&
               r.path[0] == '/' && r.path[1] == '/';
    }

    static std::size_t serialized_size(const detail::Record& r, std::size_t port_digits) {
        std::size_t n = r.scheme.size() + 1 + r.path.size();
        if (r.host_type != HostType::none) {
            n += 2 + r.host.size();
            if (has_credentials(r))
                n += r.username.size() + 1 + (r.password.empty() ? 0 : r.password.size() + 1);
            if (r.port >= 0) n += 1 + port_digits;
        } else if (needs_path_dot(r)) {
            n += 2;
        }
        if (r.has_query) n += 1 + r.query.size();
        if (r.has_fragment) n += 1 + r.fragment.size();
        return n;
    }

    // Writes the pieces of the href at a place known to hold them all, and tells the offsets.
    struct Writer {
        explicit Writer(char* start) : data(start), w(start) {}
        char* const data;
        char* w;
        void put(std::string_view piece) {
            std::memcpy(w, piece.data(), piece.size());
            w += piece.size();
        }
        void put(char c) { *w++ = c; }
        std::uint32_t here() const { return static_cast<std::uint32_t>(w - data); }
    };

    // "//user:password@host:port", or "/." before a path that would read as one; and the
    // offsets of the user name and the host.
    static void write_authority(Writer& out, Url& u, const detail::Record& r, std::string_view port) {
        u.username_end_ = u.host_start_ = u.host_end_ = out.here();
        if (r.host_type == HostType::none) {
            if (needs_path_dot(r)) out.put("/.");
            return;
        }
        out.put("//");
        out.put(r.username);
        u.username_end_ = out.here();
        if (!r.password.empty()) {
            out.put(':');
            out.put(r.password);
        }
        if (has_credentials(r)) out.put('@');
        u.host_start_ = out.here();
        out.put(r.host);
        u.host_end_ = out.here();
        if (r.port >= 0) {
            out.put(':');
            out.put(port);
        }
    }

    // The path, the query and the fragment, and their offsets.
    static void write_path_query_fragment(Writer& out, Url& u, const detail::Record& r) {
        u.path_start_ = out.here();
        out.put(r.path);
        u.query_start_ = u.fragment_start_ = Url::k_absent;
        if (r.has_query) {
            u.query_start_ = out.here();
            out.put('?');
            out.put(r.query);
        }
        if (r.has_fragment) {
            u.fragment_start_ = out.here();
            out.put('#');
            out.put(r.fragment);
        }
    }

    static Result<Url> build(const detail::Record& r, std::size_t max_href) {
        char port_text[8];
        const auto port_end =
            r.port >= 0 ? std::to_chars(port_text, port_text + sizeof port_text, r.port).ptr : port_text;
        const std::string_view port(port_text, static_cast<std::size_t>(port_end - port_text));
        const std::size_t size = serialized_size(r, port.size());
        if (size > max_href) return fail(std::string(k_too_long));

        Url u;
        // Every piece is copied straight into the href, whose size is known to the byte. (The
        // size handed to the operation is not used: libstdc++ 12 may hand it the grown capacity.)
        u.href_.resize_and_overwrite(size, [&](char* const data, std::size_t) {
            Writer out(data);
            out.put(r.scheme);
            u.scheme_end_ = out.here();
            out.put(':');
            write_authority(out, u, r, port);
            write_path_query_fragment(out, u, r);
            return static_cast<std::size_t>(out.w - data);
        });
        u.port_ = r.port;
        u.host_type_ = r.host_type;
        u.opaque_path_ = r.opaque_path;
        u.special_ = r.special();
        return u;
    }
};

namespace {

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

struct InputFacts {
    bool non_ascii = false;       // bytes above 0x7F: the UTF-8 needs checking
    bool tab_or_newline = false;  // tabs, LF or CR to remove
};

// One pass over the input, eight bytes at a time; only words holding a byte above 0x7F or
// below 0x0E are looked at byte by byte.
InputFacts scan(std::string_view in) {
    constexpr std::uint64_t k_ones = 0x0101010101010101ull, k_highs = 0x8080808080808080ull;
    InputFacts facts;
    const auto bytewise = [&facts](std::string_view part) {
        for (const char c : part) {
            facts.non_ascii |= static_cast<unsigned char>(c) >= 0x80;
            facts.tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
        }
    };
    const auto wordwise = [&bytewise, in](std::size_t i) {
        std::uint64_t w;
        std::memcpy(&w, in.data() + i, 8);
        const std::uint64_t below_0e = (w - k_ones * 0x0E) & ~w & k_highs;
        if (((w & k_highs) | below_0e) != 0) bytewise(in.substr(i, 8));
    };
    if (in.size() < 8) {
        bytewise(in);
        return facts;
    }
    for (std::size_t i = 0; i + 8 <= in.size(); i += 8) wordwise(i);
    // The last word again, ending at the input's end: the facts hold for any byte seen twice.
    wordwise(in.size() - 8);
    return facts;
}

}  // namespace

namespace detail {

Result<Url> parse_with_limit(std::string_view input, const Url* base, std::size_t max_href) {
    const auto [non_ascii, tab_or_newline] = scan(input);
    std::string owned;
    if (non_ascii && !text::is_valid_utf8(input)) {
        owned = text::lossy_utf8(input);
        input = owned;
    }
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    if (tab_or_newline) {
        std::string cleaned;
        cleaned.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
        owned = std::move(cleaned);
        input = owned;
    }
    // The record is reused by each thread, so a parse allocates little beyond the Url. After
    // a long input its buffers are given back rather than kept for the thread's life.
    constexpr std::size_t k_keep_scratch_below = 64 * 1024;
    thread_local Record record;
    const auto parsed = run_parser(input, base, record);
    auto result = parsed ? UrlBuilder::build(record, max_href) : std::unexpected(parsed.error());
    if (input.size() >= k_keep_scratch_below) record = Record{};
    return result;
}

}  // namespace detail

Result<Url> parse(std::string_view input, const Url* base) {
    return detail::parse_with_limit(input, base, UINT32_MAX - 1);
}

Result<Url> join(const Url& base, std::string_view relative) { return parse(relative, &base); }

std::string_view Url::username() const {
    if (!has_host()) return {};
    return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const {
    if (!has_host() || username_end_ == host_start_ || href_[username_end_] != ':') return {};
    return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::string_view Url::host() const {
    if (!has_host()) return {};
    return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}

std::string_view Url::hostname() const {
    if (!has_host()) return {};
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string_view Url::port() const {
    if (port_ < 0) return {};
    return std::string_view(href_).substr(host_end_ + 1, path_start_ - host_end_ - 1);
}

std::optional<std::uint16_t> Url::port_number() const {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
}

std::uint32_t Url::path_end() const {
    if (query_start_ != k_absent) return query_start_;
    if (fragment_start_ != k_absent) return fragment_start_;
    return static_cast<std::uint32_t>(href_.size());
}

std::string_view Url::pathname() const {
    return std::string_view(href_).substr(path_start_, path_end() - path_start_);
}

std::optional<std::string_view> Url::query() const {
    if (query_start_ == k_absent) return std::nullopt;
    const std::uint32_t end =
        fragment_start_ != k_absent ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
    return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (fragment_start_ == k_absent) return std::nullopt;
    return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string_view Url::search() const {
    const auto q = query();
    if (!q || q->empty()) return {};
    return std::string_view(href_).substr(query_start_, q->size() + 1);
}

std::string_view Url::hash() const {
    const auto f = fragment();
    if (!f || f->empty()) return {};
    return std::string_view(href_).substr(fragment_start_);
}

Origin Url::origin() const {
    using detail::Scheme;
    switch (detail::scheme_kind(scheme())) {
    case Scheme::http: case Scheme::https: case Scheme::ws: case Scheme::wss: case Scheme::ftp:
        return Origin{false, std::string(scheme()), std::string(hostname()), port_number()};
    default:
        break;
    }
    // "blob:https://example.com/id" belongs to the page that made it.
    if (scheme() == "blob") {
        const auto inner = parse(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    }
    return Origin{};
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme;
    (out += "://") += host;
    if (port) (out += ':') += std::to_string(*port);
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace brind::url
