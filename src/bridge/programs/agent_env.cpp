#include "bridge/programs/agent_env.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bridge/programs/provider_instances.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"

namespace brind::bridge {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

void put_pair(EnvPairs& pairs, std::string name, std::string value) {
    std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
    pairs.emplace_back(std::move(name), std::move(value));
}

}  // namespace

process::SpawnOptions scrub_agent_env(std::string_view program, const std::vector<std::string>& args) {
    process::SpawnOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.emplace_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (std::string_view name : k_removed_agent_vars) options.env_remove.emplace_back(name);
    options.new_process_group = true;
    return options;
}

std::string bridge_env_entry_name(std::string_view instance_id, std::string_view name) {
    std::string out = "bridge-env/";
    out += instance_id;
    out += '/';
    out += name;
    return out;
}

std::string expand_tilde_home(std::string_view text) {
    const char* home = std::getenv("HOME");
    if (!home || !*home || text.empty() || text.front() != '~') return std::string(text);
    if (text.size() == 1) return state::home_folder().string();
    if (!is_separator(text[1])) return std::string(text);
    std::size_t rest = 1;
    while (rest < text.size() && is_separator(text[rest])) ++rest;
    // One separator after the tilde: a second would make the rest an absolute path.
    return state::expand_home_prefix("~/" + std::string(text.substr(rest)));
}

EnvPairs agent_child_env(const ProviderInstance& instance) {
    EnvPairs pairs;
    const DriverSpec* spec = find_driver_spec(instance.driver);
    if (!spec) return pairs;
    for (const auto& [name, value] : spec->env) pairs.emplace_back(name, value);

    if (!is_single_instance_driver(instance.driver)) {
        std::string_view home = text::trim(instance.home_path);
        if (home.empty() && instance.driver == "codex") home = text::trim(instance.shadow_home_path);
        // An ACP agent left to find its own folder looks under the user's XDG folders, which
        // need not be where the registry's default (and the check) point: it is named outright.
        if (home.empty() && spec->protocol == "acp" && spec->home_default.starts_with("~"))
            home = spec->home_default;
        if (!home.empty() && spec->home_env) pairs.emplace_back(*spec->home_env, expand_tilde_home(home));
    }
    if (instance.driver == "claude") {
        const std::string_view window = text::trim(instance.auto_compact_window);
        if (!window.empty()) pairs.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", window);
    }
    for (const auto& entry : instance.environment) {
        const std::string name(text::trim(entry.name));
        if (!is_valid_env_name(name)) continue;
        if (is_single_instance_driver(instance.driver) && text::equals_ci(name, "GEMINI_CLI_HOME")) continue;
        std::string value;
        if (entry.sensitive) {
            auto secret = state::read_secret_entry(bridge_env_entry_name(instance.id, name));
            if (!secret || !*secret) continue;
            value = std::move(**secret);
        } else {
            value = entry.value;
        }
        put_pair(pairs, name, std::move(value));
    }
    return pairs;
}

std::optional<std::pair<std::string, std::string>> asking_config_pair(std::string_view driver_id, Mode mode,
                                                                      const EnvPairs& env) {
    const DriverSpec* spec = find_driver_spec(driver_id);
    // The rows that run OpenCode: each takes its config folder from this variable.
    if (mode == Mode::full || !spec || spec->home_env != std::optional<std::string_view>("OPENCODE_CONFIG_DIR"))
        return std::nullopt;
    constexpr std::string_view name = "OPENCODE_CONFIG_CONTENT";
    nlohmann::json config = nlohmann::json::object();
    for (const auto& [n, v] : env)
        if (n == name) {
            auto parsed = nlohmann::json::parse(v, nullptr, false);
            config = parsed.is_object() ? std::move(parsed) : nlohmann::json::object();
        }
    // The agent's "build" mode runs edits, commands and fetches unless its configuration
    // says otherwise; this text is read after the user's own files and wins over them.
    config["permission"] = {{"edit", mode == Mode::auto_ ? "allow" : "ask"}, {"bash", "ask"}, {"webfetch", "ask"}};
    return std::pair<std::string, std::string>(name, config.dump());
}

std::vector<std::string> shell_env_exclusion_args(std::string_view driver_id, const std::vector<std::string>& names) {
    if (driver_id != "codex" || names.empty()) return {};
    // A TOML array of strings; the names are plain ASCII, which JSON quotes the same way.
    return {"-c", "shell_environment_policy.exclude=" + nlohmann::json(names).dump()};
}

std::vector<std::string> split_launch_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a quoted part, even an empty one, makes a word
    char32_t quote = 0;
    for (std::size_t at = 0; at < line.size();) {
        const text::DecodedChar c = text::decode_char(line, at);
        const std::string_view bytes = line.substr(at, c.len);
        at += c.len;
        if (quote) {
            if (c.valid && c.value == quote) quote = 0;
            else word += bytes;
            continue;
        }
        if (c.valid && (c.value == U'"' || c.value == U'\'')) {
            quote = c.value;
            in_word = true;
        } else if (c.valid && text::is_unicode_space(c.value)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += bytes;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> agent_launch_args(const ProviderInstance& instance) {
    std::vector<std::string> words = split_launch_line(instance.launch_args);
    if (!is_single_instance_driver(instance.driver)) return words;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--app-data-dir") {
            ++i;  // and its value
            continue;
        }
        if (words[i].starts_with("--app-data-dir=")) continue;
        kept.push_back(std::move(words[i]));
    }
    return kept;
}

bool is_valid_env_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (!(text::is_ascii_letter(name.front()) || name.front() == '_')) return false;
    for (char c : name)
        if (!(text::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Result<bool> secret_entry_exists(std::string_view entry_name) {
    auto exists = state::secret_entry_exists(entry_name);
    if (!exists) return fail(Error("keyring entry", std::move(exists).error()));
    return *exists;
}

void mask_sensitive_env(ProviderInstance& instance) {
    for (auto& entry : instance.environment) {
        if (!entry.sensitive) continue;
        auto exists = secret_entry_exists(bridge_env_entry_name(instance.id, entry.name));
        entry.value = (!exists || *exists) ? std::string(k_masked_value) : std::string();
    }
}

}  // namespace brind::bridge
