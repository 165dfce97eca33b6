#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "platform/text.hpp"
#include "platform/text_clip.hpp"

namespace brind::json {

namespace {

LexError eof_in(std::string_view text, std::string_view what) { return LexError{what, text.size()}; }

bool is_digit_at(std::string_view s, std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at i.
Lexed<std::uint32_t> hex4(std::string_view s, std::size_t& i) {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
        if (i >= s.size()) return std::unexpected(eof_in(s, "EOF while parsing a string"));
        const int h = hex_value(s[i++]);
        if (h < 0) return std::unexpected(LexError{"invalid escape", i});
        cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return cp;
}

// The code point of the \u escape whose 'u' was just read, with the low half of a pair.
Lexed<std::uint32_t> unicode_escape(std::string_view s, std::size_t& i) {
    auto cp = hex4(s, i);
    if (!cp) return cp;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::unexpected(LexError{"invalid unicode code point", i});
    if (*cp < 0xD800 || *cp > 0xDBFF) return cp;
    if (i >= s.size() || (s[i] == '\\' && i + 1 == s.size()))
        return std::unexpected(eof_in(s, "EOF while parsing a string"));
    if (s[i] != '\\' || s[i + 1] != 'u') return std::unexpected(LexError{"lone leading surrogate in hex escape", i});
    i += 2;
    auto low = hex4(s, i);
    if (!low) return low;
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(LexError{"lone leading surrogate in hex escape", i});
    return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
}

// Stands for the value when a document is only checked: nothing is built.
struct Discard {};

// A recursive-descent reader that builds nlohmann values (or, for Discard, only checks the
// text). nlohmann's own parser keeps the last of two equal keys and reports positions in its
// own words, so the document is read here, where every refusal can name its place the way the
// rest of the program expects.
template <typename J>
class StrictParser {
public:
    explicit StrictParser(std::string_view text, std::size_t at = 0) : s_(text), i_(at) {}

    Result<J> parse() {
        J out;
        if (!value(out, 0)) return std::unexpected(std::move(error_));
        skip_ws();
        if (i_ < s_.size()) {
            fail_peek("trailing characters");
            return std::unexpected(std::move(error_));
        }
        return out;
    }

    // One value from the cursor, held by `depth` arrays and objects already.
    bool value(J& out, int depth) {
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': return literal(out, "null", nullptr);
            case 't': return literal(out, "true", true);
            case 'f': return literal(out, "false", false);
            case '"': {
                auto text = lex_string(s_, i_, buffer_);
                if (!text) return fail(text.error());
                if constexpr (k_builds) out = std::string(*text);
                return true;
            }
            case '[':
                if (depth + 1 >= k_max_depth) return fail_peek("recursion limit exceeded");
                return array(out, depth + 1);
            case '{':
                if (depth + 1 >= k_max_depth) return fail_peek("recursion limit exceeded");
                return object(out, depth + 1);
            default: {
                if (s_[i_] != '-' && !is_digit_at(s_, i_)) return fail_peek("expected value");
                auto number = lex_number(s_, i_);
                if (!number) return fail(number.error());
                if constexpr (k_builds) std::visit([&](auto v) { out = v; }, *number);
                return true;
            }
        }
    }

    std::size_t offset() const { return i_; }
    Error take_error() { return std::move(error_); }

private:
    static constexpr bool k_builds = !std::is_same_v<J, Discard>;
    // Nesting deeper than this is refused instead of running the stack out.
    static constexpr int k_max_depth = 128;

    std::string_view s_;
    std::size_t i_ = 0;
    Error error_;
    std::string buffer_;  // the text of the last string that had escapes

    bool eof() const { return i_ >= s_.size(); }
    void skip_ws() { i_ = skip_space(s_, i_); }

    // Line and column of the byte offset `at`: the column counts the bytes of its line
    // before `at`, so it is the 1-based column of the last byte read (0 at a line start).
    bool fail_at(std::size_t at, std::string_view what) {
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        error_ = Error(std::string(what) + " at line " + std::to_string(line) + " column " +
                       std::to_string(at - line_start));
        return false;
    }
    bool fail(const LexError& error) { return fail_at(error.at, error.what); }
    // At the byte that could not be taken (it counts as read).
    bool fail_peek(std::string_view what) { return fail_at(std::min(s_.size(), i_ + 1), what); }
    // After what has been read so far.
    bool fail_here(std::string_view what) { return fail_at(i_, what); }
    bool fail_eof(std::string_view what) { return fail_at(s_.size(), what); }

    template <typename V>
    bool literal(J& out, std::string_view word, V made) {
        if (auto read = lex_literal(s_, i_, word); !read) return fail(read.error());
        if constexpr (k_builds) out = made;
        return true;
    }

    bool array(J& out, int depth) {
        if constexpr (k_builds) out = J::array();
        ++i_;
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing a list");
        if (s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            J element;
            if (!value(element, depth)) return false;
            if constexpr (k_builds) out.push_back(std::move(element));
            skip_ws();
            if (eof()) return fail_eof("EOF while parsing a list");
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            if (s_[i_] != ',') return fail_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
        }
    }

    bool object(J& out, int depth) {
        if constexpr (k_builds) out = J::object();
        ++i_;
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing an object");
        if (s_[i_] == '}') {
            ++i_;
            return true;
        }
        // ordered_json looks members up by a linear walk; a set keeps the check linear overall.
        std::unordered_set<std::string> seen;
        for (;;) {
            skip_ws();
            if (eof()) return fail_eof("EOF while parsing a value");
            if (s_[i_] != '"') return fail_peek("key must be a string");
            auto read = lex_string(s_, i_, buffer_);
            if (!read) return fail(read.error());
            std::string key(*read);  // the member's value may reuse the buffer
            if (!seen.insert(key).second) return fail_here("duplicate field `" + key + "`");
            skip_ws();
            if (eof()) return fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
            J member;
            if (!value(member, depth)) return false;
            if constexpr (k_builds) out.emplace(std::move(key), std::move(member));
            skip_ws();
            if (eof()) return fail_eof("EOF while parsing an object");
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            if (s_[i_] != ',') return fail_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == '}') return fail_peek("trailing comma");
        }
    }
};

template <typename J>
std::string dump(const J& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only an allocation failure gets here; an empty text is refused by every reader.
        return std::string();
    }
}

template <typename T>
Result<T> read_unsigned(const nlohmann::json& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(value, expected));
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(value, expected));
        return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++at;
    }
    return at;
}

Lexed<std::string_view> lex_string(std::string_view s, std::size_t& i, std::string& buffer) {
    if (i >= s.size()) return std::unexpected(eof_in(s, "EOF while parsing a value"));
    if (s[i] != '"') return std::unexpected(LexError{"expected value", i + 1});
    const std::size_t start = ++i;
    bool escaped = false;  // once true, the value is built in `buffer`
    for (;;) {
        const std::size_t run = i;
        i = plain_string_end(s, i);
        if (escaped) buffer.append(s.data() + run, i - run);
        if (i >= s.size()) return std::unexpected(eof_in(s, "EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return escaped ? std::string_view(buffer) : s.substr(start, i - 1 - start);
        }
        if (c < 0x20)
            return std::unexpected(LexError{"control character (\\u0000-\\u001F) found while parsing a string", i + 1});
        if (c >= 0x80) {
            const text::DecodedChar d = text::decode_char(s, i);
            if (!d.valid) return std::unexpected(LexError{"invalid unicode code point", i + 1});
            if (escaped) buffer.append(s.data() + i, d.len);
            i += d.len;
            continue;
        }
        // A backslash.
        if (!escaped) {
            escaped = true;
            buffer.assign(s.data() + start, i - start);
        }
        if (auto e = lex_escape(s, i, buffer); !e) return std::unexpected(e.error());
    }
}

Lexed<void> lex_escape(std::string_view s, std::size_t& i, std::string& out) {
    ++i;  // the backslash
    if (i >= s.size()) return std::unexpected(eof_in(s, "EOF while parsing a string"));
    switch (s[i++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto cp = unicode_escape(s, i);
            if (!cp) return std::unexpected(cp.error());
            text::append_utf8(out, static_cast<char32_t>(*cp));
            break;
        }
        default: return std::unexpected(LexError{"invalid escape", i});
    }
    return {};
}

Lexed<void> lex_literal(std::string_view s, std::size_t& i, std::string_view word) {
    for (const char expected : word) {
        if (i >= s.size()) return std::unexpected(eof_in(s, "EOF while parsing a value"));
        if (s[i++] != expected) return std::unexpected(LexError{"expected ident", i});
    }
    return {};
}

Lexed<Number> lex_number(std::string_view s, std::size_t& i) {
    const auto eof = [&] { return std::unexpected(eof_in(s, "EOF while parsing a value")); };
    const auto invalid_here = [&] { return std::unexpected(LexError{"invalid number", std::min(s.size(), i + 1)}); };
    const std::size_t start = i;
    if (i >= s.size()) return eof();
    const bool negative = s[i] == '-';
    if (negative) ++i;
    if (i >= s.size()) return eof();
    if (s[i] == '0') {
        ++i;
        if (is_digit_at(s, i)) return invalid_here();
    } else if (is_digit_at(s, i)) {
        while (is_digit_at(s, i)) ++i;
    } else {
        return invalid_here();
    }
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
        is_float = true;
        ++i;
        if (i >= s.size()) return eof();
        if (!is_digit_at(s, i)) return invalid_here();
        while (is_digit_at(s, i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        is_float = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size()) return eof();
        if (!is_digit_at(s, i)) return invalid_here();
        while (is_digit_at(s, i)) ++i;
    }
    const char* first = s.data() + start;
    const char* last = s.data() + i;
    if (!is_float) {
        // Integers that do not fit 64 bits become floats, as the other readers of these
        // documents do.
        if (negative) {
            std::int64_t v = 0;
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return Number(v);
        } else {
            std::uint64_t v = 0;
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return Number(v);
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        // Told apart here: underflow reads as (signed) zero or a subnormal, overflow is refused.
        static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        std::string copy(first, last);
        errno = 0;
        d = strtod_l(copy.c_str(), nullptr, c_locale);
        if (std::isinf(d)) return std::unexpected(LexError{"number out of range", i});
    } else if (ec != std::errc() || p != last) {
        return std::unexpected(LexError{"invalid number", i});
    }
    return Number(d);
}

Result<std::size_t> skip_value(std::string_view text, std::size_t at, int depth) {
    try {
        StrictParser<Discard> parser(text, at);
        Discard ignored;
        if (!parser.value(ignored, depth)) return std::unexpected(parser.take_error());
        return parser.offset();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<nlohmann::json> parse_strict(std::string_view text) {
    try {
        return StrictParser<nlohmann::json>(text).parse();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    try {
        return StrictParser<nlohmann::ordered_json>(text).parse();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits that read back to the same double, as "d.ddde±x".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        if (exp >= 0) {
            auto whole = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= whole) {
                out += digits + std::string(whole - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, whole) + "." + digits.substr(whole);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
    return out;
}

std::string describe_found(const nlohmann::json& found) {
    switch (found.type()) {
        // A long text is quoted only in part: the message must not carry a whole argument.
        case nlohmann::json::value_t::string:
            return "string " + dump(nlohmann::json(text::clip_for_echo(found.get_ref<const std::string&>())), -1);
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + format_float(found.get<double>()) + "`";
        case nlohmann::json::value_t::boolean:
            return found.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "null";
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
    return Error("invalid type: " + describe_found(found) + ", expected " + std::string(expected));
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
    return Error("invalid value: " + describe_found(found) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Error invalid_length(std::size_t n, std::string_view expected) {
    return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::uint8_t> read_u8(const nlohmann::json& value) { return read_unsigned<std::uint8_t>(value, "u8"); }
Result<std::uint16_t> read_u16(const nlohmann::json& value) { return read_unsigned<std::uint16_t>(value, "u16"); }
Result<std::uint32_t> read_u32(const nlohmann::json& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(const nlohmann::json& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

Result<std::int64_t> read_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(value, "i64"));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::unexpected(invalid_type(value, "i64"));
}

Result<double> read_f64(const nlohmann::json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(TRY(read_string(element)));
    return out;
}

Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(value)));
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string text_member(const nlohmann::json& object, std::string_view key) {
    const std::string* s = string_member(object, key);
    return s ? *s : std::string();
}

Result<const nlohmann::json*> read_object(const nlohmann::json& value, std::string_view record_name) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
    return &value;
}

Result<const nlohmann::json*> read_map(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    return &value;
}

Result<RecordReader> RecordReader::open(const nlohmann::json& value, std::string_view record_name) {
    return RecordReader(TRY(read_object(value, record_name)));
}

const nlohmann::json* RecordReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

bool RecordReader::is_null(const nlohmann::json& v) { return v.is_null(); }

std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

}  // namespace brind::json
