#pragma once
// The fixed table of the outside coding-agent programs the bridge knows how to drive. Every
// other part of the bridge starts from a row of it, looked up by its id.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace brind::bridge {

using EnvPair = std::pair<std::string_view, std::string_view>;

struct DriverSpec {
    std::string_view id;
    std::string_view name;
    std::string_view program;   // empty for the custom ACP row
    std::string_view protocol;  // "claude", "codex", "acp" or "pi"
    std::span<const std::string_view> args;
    std::optional<std::string_view> home_env;
    std::optional<std::string_view> home_flag;
    std::string_view home_default;  // "~" stands for the user's home; empty when none
    std::optional<std::string_view> npm;
    std::span<const std::string_view> update;
    bool featured = false;
    std::span<const EnvPair> env;  // always set on the child; never sent to the page
};

inline constexpr std::size_t k_driver_count = 15;

// The rows in table order: lookups scan them in this order and the provider list is grouped
// by it.
std::span<const DriverSpec, k_driver_count> driver_specs();

// The first row whose id equals `id` byte for byte.
const DriverSpec* find_driver_spec(std::string_view id);

// "gemini" and "antigravity": one instance each, whose home is chosen by the program itself.
bool is_single_instance_driver(std::string_view driver_id);

// The table as the page receives it: every row without its env pairs, keys in order.
nlohmann::ordered_json drivers_json();

}  // namespace brind::bridge
