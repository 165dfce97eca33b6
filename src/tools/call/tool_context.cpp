#include "tools/call/tool_context.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::tools {

std::atomic<bool> computer_use_active{false};

namespace {

using brind::json::member;

// A string member that is not blank after trimming.
std::optional<std::string_view> filled_string(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    std::string_view t = text::trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::uint64_t from_double(double d) {
    if (std::isnan(d) || d <= 0) return 0;
    d = std::round(d);
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// A trimmed decimal float literal (sign, digits, fraction, exponent); nothing when the whole
// text is not one. "inf" and "nan" read as what they are and are left to the caller.
std::optional<double> decimal_number(std::string_view s) {
    std::string_view t = text::trim(s);
    if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Out of range still names a number: strtod gives the infinity or the zero it rounds to.
    if (ec == std::errc::result_out_of_range && end == t.data() + t.size())
        return std::strtod(std::string(t).c_str(), nullptr);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return d;
}

}  // namespace

ToolOutcome refusal(std::string summary, std::string_view message) {
    return ToolOutcome{std::move(summary), "ERROR: " + std::string(message), std::nullopt, false};
}

Result<std::string> json_arg_str(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m || !m->is_string()) return fail("missing string argument '" + std::string(key) + "'");
    return m->get<std::string>();
}

std::optional<bool> json_arg_bool(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m) return std::nullopt;
    if (m->is_boolean()) return m->get<bool>();
    if (m->is_number_unsigned()) return m->get<std::uint64_t>() != 0;
    if (m->is_number_integer()) return m->get<std::int64_t>() != 0;
    if (m->is_number_float()) return m->get<double>() != 0.0;
    if (m->is_string()) {
        std::string v = text::ascii_lower(text::trim(m->get_ref<const std::string&>()));
        if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
        if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> json_arg_u64(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    std::optional<double> d;
    if (m->is_number()) d = m->get<double>();
    else if (m->is_string()) d = decimal_number(m->get_ref<const std::string&>());
    if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
    return from_double(*d);
}

std::optional<double> json_arg_has_number(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m) return std::nullopt;
    std::optional<double> d;
    if (m->is_number()) d = m->get<double>();
    else if (m->is_string()) d = decimal_number(m->get_ref<const std::string&>());
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::string file_extension_lower(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return {};
    return text::ascii_lower(ext);
}

std::string file_read_error(const std::filesystem::path& path, const std::error_code& error) {
    return "could not read " + path.string() + ": " + error.message();
}

std::optional<std::string> json_arg_opt_str(const nlohmann::json& args, std::string_view key) {
    const auto* m = member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

bool targets_chrome(const nlohmann::json& args) {
    const auto* m = member(args, "target");
    return m && m->is_string() && text::equals_ci(text::trim(m->get_ref<const std::string&>()), "chrome");
}

bool targets_desktop(const nlohmann::json& args) {
    return targets_desktop_when(args, computer_use_active.load(std::memory_order_relaxed));
}

bool targets_desktop_when(const nlohmann::json& args, bool active) {
    if (!args.is_object()) return active;
    if (auto target = filled_string(args, "target")) {
        std::string t = text::ascii_lower(*target);
        return t == "desktop" || t == "screen";
    }
    if (filled_string(args, "url")) return false;
    if (filled_string(args, "window")) return true;
    if (filled_string(args, "screen")) return true;
    if (const auto* region = member(args, "region")) return active || region->is_object();
    return active;
}

}  // namespace brind::tools
