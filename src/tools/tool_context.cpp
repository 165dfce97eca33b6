#include "tools/tool_context.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text.hpp"

namespace brind::tools {

std::atomic<bool> computer_use_active{false};

namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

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

}  // namespace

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
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (m->is_number_float()) return from_double(m->get<double>());
    if (m->is_string()) {
        std::string_view t = text::trim(m->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        double d = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        return from_double(d);
    }
    return std::nullopt;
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
