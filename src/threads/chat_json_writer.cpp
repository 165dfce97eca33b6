#include "threads/chat_json_writer.hpp"

#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

namespace brind::threads {
namespace {

void write_string(std::string& out, std::string_view s) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void write_value(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::object: {
            // The value's objects are std::maps, whose order is the keys' byte order.
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, item);
            }
            out += '}';
            return;
        }
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case T::string: write_string(out, v.get_ref<const std::string&>()); return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case T::number_float: {
            const double d = v.get<double>();
            // JSON has no form for these; a parsed value never holds one.
            out += std::isfinite(d) ? json::format_float(d) : "null";
            return;
        }
        case T::binary:
        case T::discarded:
        case T::null: out += "null"; return;
    }
}

}  // namespace

std::string chat_json_text(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace brind::threads
