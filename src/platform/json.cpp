#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_set>

namespace brind::json {

namespace {

// A recursive-descent reader that builds nlohmann values. nlohmann's own parser keeps the
// last of two equal keys and reports positions in its own words, so the document is read
// here, where every refusal can name its place the way the rest of the program expects.
template <typename J>
class StrictParser {
public:
    explicit StrictParser(std::string_view text) : s_(text) {}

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

private:
    // Nesting deeper than this is refused instead of running the stack out.
    static constexpr int k_max_depth = 128;

    std::string_view s_;
    std::size_t i_ = 0;
    Error error_;

    bool eof() const { return i_ >= s_.size(); }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
    }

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
    // At the byte that could not be taken (it counts as read).
    bool fail_peek(std::string_view what) { return fail_at(std::min(s_.size(), i_ + 1), what); }
    // After what has been read so far.
    bool fail_here(std::string_view what) { return fail_at(i_, what); }
    bool fail_eof(std::string_view what) { return fail_at(s_.size(), what); }

    bool value(J& out, int depth) {
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': out = nullptr; return ident("null");
            case 't': out = true; return ident("true");
            case 'f': out = false; return ident("false");
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case '[':
                if (depth + 1 >= k_max_depth) return fail_peek("recursion limit exceeded");
                return array(out, depth + 1);
            case '{':
                if (depth + 1 >= k_max_depth) return fail_peek("recursion limit exceeded");
                return object(out, depth + 1);
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number(out);
                return fail_peek("expected value");
        }
    }

    bool ident(std::string_view word) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (eof()) return fail_eof("EOF while parsing a value");
            if (s_[i_++] != word[k]) return fail_here("expected ident");
        }
        return true;
    }

    bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

    bool number(J& out) {
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (eof()) return fail_eof("EOF while parsing a value");
        if (s_[i_] == '0') {
            ++i_;
            if (digit_at(i_)) return fail_peek("invalid number");
        } else if (digit_at(i_)) {
            while (digit_at(i_)) ++i_;
        } else {
            return fail_peek("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (eof()) return fail_eof("EOF while parsing a value");
            if (!digit_at(i_)) return fail_peek("invalid number");
            while (digit_at(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (eof()) return fail_eof("EOF while parsing a value");
            if (!digit_at(i_)) return fail_peek("invalid number");
            while (digit_at(i_)) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (!is_float) {
            // Integers that do not fit 64 bits become floats, as the other readers of
            // these documents do.
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(first, last, v);
                if (ec == std::errc() && p == last) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(first, last, v);
                if (ec == std::errc() && p == last) {
                    out = v;
                    return true;
                }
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
            if (std::isinf(d)) return fail_here("number out of range");
        } else if (ec != std::errc() || p != last) {
            return fail_here("invalid number");
        }
        out = d;
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(std::uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail_eof("EOF while parsing a string");
            int h = hex_value(s_[i_++]);
            if (h < 0) return fail_here("invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of the well-formed UTF-8 sequence at i_, or 0.
    std::size_t utf8_length() const {
        auto byte = [&](std::size_t k) -> unsigned {
            return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
        };
        auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
        unsigned b0 = byte(0);
        if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            unsigned b1 = byte(1);
            if (b0 == 0xE0 && b1 < 0xA0) return 0;
            if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
            return cont(1) && cont(2) ? 3 : 0;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            unsigned b1 = byte(1);
            if (b0 == 0xF0 && b1 < 0x90) return 0;
            if (b0 == 0xF4 && b1 > 0x8F) return 0;
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    bool string(std::string& out) {
        ++i_;  // the opening quote
        for (;;) {
            std::size_t run = i_;
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.data() + run, i_ - run);
            if (eof()) return fail_eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                ++i_;
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                std::size_t n = utf8_length();
                if (n == 0) {
                    ++i_;
                    return fail_here("invalid unicode code point");
                }
                out.append(s_.data() + i_, n);
                i_ += n;
                continue;
            }
            // A backslash.
            ++i_;
            if (eof()) return fail_eof("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("invalid unicode code point");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (eof() || (s_[i_] == '\\' && i_ + 1 == s_.size()))
                            return fail_eof("EOF while parsing a string");
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return fail_here("lone leading surrogate in hex escape");
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail_here("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail_here("invalid escape");
            }
        }
    }

    bool array(J& out, int depth) {
        out = J::array();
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
            out.push_back(std::move(element));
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
        out = J::object();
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
            std::string key;
            if (!string(key)) return false;
            if (!seen.insert(key).second) return fail_here("duplicate field `" + key + "`");
            skip_ws();
            if (eof()) return fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
            J member;
            if (!value(member, depth)) return false;
            out.emplace(std::move(key), std::move(member));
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
        case nlohmann::json::value_t::string: return "string " + dump(found, -1);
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
