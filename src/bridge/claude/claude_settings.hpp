#pragma once
// Where a Claude Code instance keeps its configuration, and whether it talks to a custom API
// endpoint instead of signing in to its provider. The settings file is only ever read.

#include <optional>
#include <string>

#include "bridge/programs/agent_env.hpp"

namespace brind::bridge {

// True when a non-blank ANTHROPIC_BASE_URL applies: the first pair of that exact name in
// `env` (a blank one ends the search of the pairs), else this process's environment, else the
// "env" block of settings.json in the configuration folder. That folder is `config_folder`
// as given; else the first pair named CLAUDE_CONFIG_DIR in any letter case, "~" expanded; else
// this process's CLAUDE_CONFIG_DIR when not empty; else "~/.claude". A settings file that
// cannot be read or does not parse counts as absent. Never fails.
bool claude_settings_base_url(const EnvPairs& env, const std::optional<std::string>& config_folder);

// True when the program runs on an API key, a cloud platform or a custom endpoint rather than
// a sign-in: a non-blank ANTHROPIC_API_KEY, CLAUDE_CODE_USE_BEDROCK, CLAUDE_CODE_USE_VERTEX or
// CLAUDE_CODE_USE_FOUNDRY in the child's environment (the first pair of the name in `env`, else
// this process's variable), or claude_settings_base_url.
bool claude_api_access(const EnvPairs& env);

}  // namespace brind::bridge
