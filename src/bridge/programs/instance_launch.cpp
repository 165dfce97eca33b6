#include "bridge/programs/instance_launch.hpp"

#include <cstdlib>
#include <system_error>

#include "bridge/programs/discovery.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

std::string key_of(std::string_view value) { return claude_project_key(expand_tilde_home(value)); }

std::optional<std::string> process_env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !text::is_valid_utf8(value) || text::trim(value).empty()) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> secrets_of(const ProviderInstance& instance, const EnvPairs& env) {
    std::vector<std::string> out;
    for (const auto& entry : instance.environment) {
        if (!entry.sensitive) continue;
        const std::string_view name = text::trim(entry.name);
        for (const auto& [n, v] : env)
            if (n == name && !v.empty()) out.push_back(v);
    }
    return out;
}

}  // namespace

Result<InstanceLaunch> resolve_instance_launch(const std::vector<ProviderInstance>& instances,
                                               std::string_view instance_id) {
    const ProviderInstance* found = nullptr;
    for (const auto& instance : instances) {
        if (instance.id == instance_id) {
            found = &instance;
            break;
        }
    }
    if (!found) return fail(std::string(instance_id) + " is not set up in Providers.");
    const std::string label = instance_display_name(*found);
    if (!found->enabled) return fail(label + " is turned off in Providers.");
    auto program = resolve_agent_binary(*found);
    if (!program) return fail(label + " is not installed on this PC.");
    InstanceLaunch out;
    out.instance_id = found->id;
    out.driver_id = found->driver;
    out.label = label;
    out.program = std::move(program->program);
    out.leading_args = std::move(program->leading_args);
    out.env = agent_child_env(*found);
    out.launch_args = agent_launch_args(*found);
    out.secrets = secrets_of(*found, out.env);
    return out;
}

Result<InstanceLaunch> resolve_instance_launch(std::string_view instance_id) {
    return resolve_instance_launch(load_bridge_providers().instances, instance_id);
}

std::string claude_project_key(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) resolved = path;
    std::string out = text::lossy_utf8(resolved.native());
    for (char& c : out)
        if (c == '\\') c = '/';
    if (out.starts_with("//?/")) out.erase(0, 4);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> instance_home_key(const DriverSpec& row, const ProviderInstance& instance) {
    const bool picks_own_home = row.id == "gemini" || row.id == "antigravity";
    if (!picks_own_home) {
        if (auto home = text::trim(instance.home_path); !home.empty()) return key_of(home);
    }
    if (row.id == "codex") {
        if (auto shadow = text::trim(instance.shadow_home_path); !shadow.empty()) return key_of(shadow);
    }
    if (row.home_env) {
        if (!picks_own_home) {
            for (const auto& entry : instance.environment) {
                if (entry.sensitive || !text::equals_ci(text::trim(entry.name), *row.home_env)) continue;
                if (auto value = text::trim(entry.value); !value.empty()) return key_of(value);
            }
        }
        if (auto value = process_env_text(*row.home_env)) return key_of(*value);
    }
    if (!row.home_default.empty()) return key_of(row.home_default);
    return std::nullopt;
}

}  // namespace brind::bridge
