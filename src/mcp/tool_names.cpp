#include "mcp/tool_names.hpp"

#include "platform/text.hpp"

namespace brind::mcp {

std::string sanitize_tool_name_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto unit = text::decode_char(text, pos);
        const char32_t c = unit.value;
        const bool keep = unit.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '-' || c == '_');
        out += keep ? static_cast<char>(c) : '_';
        pos += unit.len;
    }
    return out;
}

std::string connector_tool_name(std::string_view connector_id, std::string_view tool_name, GivenToolNames& given) {
    std::string name(k_tool_name_prefix);
    name += sanitize_tool_name_part(connector_id);
    name += "__";
    name += sanitize_tool_name_part(tool_name);
    if (name.size() > k_max_tool_name_chars) name.resize(k_max_tool_name_chars);  // plain ASCII by now
    if (given.insert(name).second) return name;
    for (std::size_t n = 2;; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        std::string candidate = name.substr(0, k_max_tool_name_chars - suffix.size()) + suffix;
        if (given.insert(candidate).second) return candidate;
    }
}

}  // namespace brind::mcp
