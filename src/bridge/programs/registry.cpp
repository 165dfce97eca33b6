#include "bridge/programs/registry.hpp"

#include <nlohmann/json.hpp>

namespace brind::bridge {

namespace {

using sv = std::string_view;

constexpr std::array<sv, 0> k_none{};
constexpr std::array<EnvPair, 0> k_no_env{};

constexpr std::array k_app_server{sv("app-server")};
constexpr std::array k_acp{sv("acp")};
constexpr std::array k_dash_acp{sv("--acp")};
constexpr std::array k_copilot_args{sv("--acp"), sv("--no-auto-update")};
constexpr std::array k_pi_args{sv("--mode"), sv("rpc")};
constexpr std::array k_grok_args{sv("agent"), sv("--no-leader"), sv("stdio")};

constexpr std::array k_update{sv("update")};
constexpr std::array k_upgrade{sv("upgrade")};
constexpr std::array k_update_self{sv("update"), sv("self")};

constexpr std::array k_claude_env{EnvPair{"CLAUDE_CODE_ENTRYPOINT", "brindlemarsh"}};
constexpr std::array k_antigravity_env{EnvPair{"AGY_CLI_DISABLE_AUTO_UPDATE", "1"}};
constexpr std::array k_opencode_env{EnvPair{"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
constexpr std::array k_deepseek_env{EnvPair{"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                    EnvPair{"OPENCODE_CONFIG_CONTENT", R"({"enabled_providers":["deepseek"]})"}};
constexpr std::array k_copilot_env{EnvPair{"COPILOT_AUTO_UPDATE", "false"}};
constexpr std::array k_pi_env{EnvPair{"PI_SKIP_VERSION_CHECK", "1"}};
constexpr std::array k_grok_env{EnvPair{"GROK_DISABLE_AUTOUPDATER", "1"}};

constexpr std::optional<sv> none = std::nullopt;

constexpr std::array<DriverSpec, k_driver_count> k_specs{{
    {"claude", "Claude Code", "claude", "claude", k_none, sv("CLAUDE_CONFIG_DIR"), none, "~/.claude",
     sv("@anthropic-ai/claude-code"), k_update, true, k_claude_env},
    {"codex", "Codex", "codex", "codex", k_app_server, sv("CODEX_HOME"), none, "~/.codex", sv("@openai/codex"),
     k_update, true, k_no_env},
    {"antigravity", "Antigravity", "agy", "acp", k_acp, none, sv("--app-data-dir"), "~/.gemini/antigravity-cli", none,
     k_update, true, k_antigravity_env},
    {"opencode", "OpenCode", "opencode", "acp", k_acp, sv("OPENCODE_CONFIG_DIR"), none, "~/.config/opencode",
     sv("@opencode/cli"), k_upgrade, true, k_opencode_env},
    {"deepseek", "DeepSeek", "opencode", "acp", k_acp, sv("OPENCODE_CONFIG_DIR"), none, "~/.config/opencode",
     sv("@opencode/cli"), k_upgrade, true, k_deepseek_env},
    {"gemini", "Gemini CLI", "gemini", "acp", k_dash_acp, sv("GEMINI_CLI_HOME"), none, "~", sv("@google/gemini-cli"),
     k_none, true, k_no_env},
    {"copilot", "GitHub Copilot", "copilot", "acp", k_copilot_args, sv("COPILOT_HOME"), none, "~/.copilot",
     sv("@github/copilot"), k_update, true, k_copilot_env},
    {"commandcode", "Command Code", "commandcode", "acp", k_acp, none, none, "", sv("command-code"), k_update, true,
     k_no_env},
    {"pi", "Pi", "pi", "pi", k_pi_args, sv("PI_CODING_AGENT_DIR"), none, "~/.pi/agent",
     sv("@earendil-works/pi-coding-agent"), k_update_self, true, k_pi_env},
    {"brindlemarsh", "BRINDLEMARSH CLI", "brindlemarsh", "acp", k_acp, sv("OPENCODE_CONFIG_DIR"), none,
     "~/.config/brindlemarsh", sv("brindlemarsh"), k_upgrade, true, k_opencode_env},
    {"grok", "Grok", "grok", "acp", k_grok_args, sv("GROK_HOME"), none, "~/.grok", sv("@xai-official/grok"), k_update,
     false, k_grok_env},
    {"kilo", "Kilo Code", "kilo", "acp", k_acp, none, none, "", sv("@kilocode/cli"), k_none, false, k_no_env},
    {"cline", "Cline", "cline", "acp", k_dash_acp, none, none, "", sv("cline"), k_none, false, k_no_env},
    {"minimax", "MiniMax Code", "mcode", "acp", k_acp, none, none, "", none, k_none, false, k_no_env},
    {"acp", "Custom ACP agent", "", "acp", k_none, none, none, "", none, k_none, false, k_no_env},
}};

nlohmann::ordered_json text_list(std::span<const sv> items) {
    auto out = nlohmann::ordered_json::array();
    for (sv item : items) out.push_back(std::string(item));
    return out;
}

nlohmann::ordered_json text_or_null(const std::optional<sv>& value) {
    if (!value) return nullptr;
    return std::string(*value);
}

}  // namespace

std::span<const DriverSpec, k_driver_count> driver_specs() { return k_specs; }

const DriverSpec* find_driver_spec(std::string_view id) {
    for (const auto& spec : k_specs)
        if (spec.id == id) return &spec;
    return nullptr;
}

bool is_single_instance_driver(std::string_view driver_id) {
    return driver_id == "gemini" || driver_id == "antigravity";
}

nlohmann::ordered_json drivers_json() {
    auto out = nlohmann::ordered_json::array();
    for (const auto& spec : k_specs) {
        nlohmann::ordered_json row;
        row["id"] = std::string(spec.id);
        row["name"] = std::string(spec.name);
        row["program"] = std::string(spec.program);
        row["protocol"] = std::string(spec.protocol);
        row["args"] = text_list(spec.args);
        row["homeEnv"] = text_or_null(spec.home_env);
        row["homeFlag"] = text_or_null(spec.home_flag);
        row["homeDefault"] = std::string(spec.home_default);
        row["npm"] = text_or_null(spec.npm);
        row["update"] = text_list(spec.update);
        row["featured"] = spec.featured;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace brind::bridge
