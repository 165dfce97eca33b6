#pragma once
// The user's provider instances: one configured outside agent program each, kept in
// bridge-providers.json in the data folder. Sensitive environment values never reach the
// file: they live in the secret store and the file holds an empty value in their place.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

struct EnvVar {
    std::string name;
    std::string value;  // empty in the file when sensitive
    bool sensitive = false;
    bool operator==(const EnvVar&) const = default;
};

struct ProviderInstance {
    std::string id;
    std::string driver;
    std::string display_name;
    std::string accent_color;
    bool enabled = true;
    std::string binary_path;
    std::string home_path;
    std::string shadow_home_path;
    std::string auto_compact_window;
    std::string launch_args;
    std::vector<EnvVar> environment;
    bool operator==(const ProviderInstance&) const = default;
};

inline constexpr std::string_view k_providers_file_name = "bridge-providers.json";

// The strict JSON form shared by the file and the commands: keys matched exactly, unknown
// keys skipped, a required key missing is "missing field `id`", null refused like any wrong
// type; an array of the field values in field order is accepted in place of an object.
Result<ProviderInstance> read_provider_instance(const nlohmann::json& value);
Result<std::vector<ProviderInstance>> read_provider_instances(const nlohmann::json& value);

// An instance in its JSON form, every key in field order; sensitive values as they are held.
nlohmann::ordered_json provider_instance_json(const ProviderInstance& instance);

// The file's text: two-space indentation, no final newline, sensitive values emptied.
std::string provider_list_text(const std::vector<ProviderInstance>& instances);

struct ProviderList {
    std::vector<ProviderInstance> instances;
    // The file exists but could not be read or parsed: a save should keep it aside before
    // replacing it. (A missing file is not damaged.)
    bool file_damaged = false;
};

// Reads the list, grouped by the registry's order, with a default instance for every row
// `add_default` accepts whose id no instance takes (ASCII case ignored). Never fails: a
// missing, unreadable or malformed file reads as no instances.
ProviderList read_provider_list(const std::filesystem::path& path,
                                const std::function<bool(const DriverSpec&)>& add_default);

// The trimmed displayName, else the registry row's name, else the driver text.
std::string instance_display_name(const ProviderInstance& instance);

}  // namespace brind::bridge
