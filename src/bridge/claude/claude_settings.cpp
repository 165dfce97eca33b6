#include "bridge/claude/claude_settings.hpp"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "bridge/base/driver_json.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

bool non_blank(std::string_view value) { return !trim(value).empty(); }

std::optional<std::filesystem::path> config_folder_of(const EnvPairs& env, const std::optional<std::string>& given) {
    if (given) return std::filesystem::path(*given);
    for (const auto& [name, value] : env)
        if (text::equals_ci(name, "CLAUDE_CONFIG_DIR")) return std::filesystem::path(expand_tilde_home(value));
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return std::filesystem::path(dir);
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".claude";
    return std::nullopt;
}

bool child_sets(const EnvPairs& env, std::string_view name) {
    for (const auto& [pair_name, value] : env)
        if (pair_name == name) return non_blank(value);
    const char* value = std::getenv(std::string(name).c_str());
    return value && non_blank(value);
}

}  // namespace

bool claude_api_access(const EnvPairs& env) {
    for (std::string_view name :
         {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
        if (child_sets(env, name)) return true;
    return claude_settings_base_url(env, std::nullopt);
}

bool claude_settings_base_url(const EnvPairs& env, const std::optional<std::string>& config_folder) {
    try {
        for (const auto& [name, value] : env) {
            if (name != "ANTHROPIC_BASE_URL") continue;
            if (non_blank(value)) return true;
            break;
        }
        if (const char* url = std::getenv("ANTHROPIC_BASE_URL"); url && text::is_valid_utf8(url) && non_blank(url))
            return true;
        const auto folder = config_folder_of(env, config_folder);
        if (!folder) return false;
        const auto bytes = files::read_file(*folder / "settings.json");
        if (!bytes) return false;
        const auto settings = json::parse_strict(*bytes);
        if (!settings) return false;
        const std::string* url = string_of(find_path(*settings, "env.ANTHROPIC_BASE_URL"));
        return url && non_blank(*url);
    } catch (...) {
        return false;
    }
}

}  // namespace brind::bridge
