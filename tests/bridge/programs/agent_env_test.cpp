#include "bridge/programs/agent_env.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/programs/provider_instances.hpp"
#include "fixtures/scoped_env.hpp"

namespace brind::bridge {
namespace {

ProviderInstance instance_of(std::string driver) {
    ProviderInstance i;
    i.id = "inst";
    i.driver = std::move(driver);
    return i;
}

TEST(AgentChildEnv, RowPairsHomeWindowThenEntriesWithLaterOnesWinning) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/u");
    auto claude = instance_of("claude");
    claude.home_path = " ~/cfg ";
    claude.auto_compact_window = "  200000 ";
    claude.environment = {{"CLAUDE_CODE_ENTRYPOINT", "mine", false},
                          {" A ", " spaced value ", false},
                          {"A", "second", false},
                          {"bad-name", "x", false},
                          {"9LIVES", "x", false}};
    EXPECT_EQ(agent_child_env(claude), (EnvPairs{{"CLAUDE_CONFIG_DIR", "/home/u/cfg"},
                                                 {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"},
                                                 {"CLAUDE_CODE_ENTRYPOINT", "mine"},
                                                 {"A", "second"}}));

    auto codex = instance_of("codex");
    codex.shadow_home_path = "/shadow";
    EXPECT_EQ(agent_child_env(codex), (EnvPairs{{"CODEX_HOME", "/shadow"}}));
    codex.home_path = "/own";
    EXPECT_EQ(agent_child_env(codex), (EnvPairs{{"CODEX_HOME", "/own"}}));
    auto pi = instance_of("pi");
    pi.shadow_home_path = "/shadow";  // only codex falls back to the shadow home
    EXPECT_EQ(agent_child_env(pi), (EnvPairs{{"PI_SKIP_VERSION_CHECK", "1"}}));

    // The single-instance drivers choose their homes themselves.
    auto gemini = instance_of("gemini");
    gemini.home_path = "/g";
    gemini.environment = {{"gemini_cli_home", "/x", false}, {"KEEP", "1", false}};
    EXPECT_EQ(agent_child_env(gemini), (EnvPairs{{"KEEP", "1"}}));

    auto unknown = instance_of("nosuch");
    unknown.environment = {{"KEEP", "1", false}};
    EXPECT_TRUE(agent_child_env(unknown).empty());
}

TEST(AgentChildEnv, TildeNeedsAHome) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/u");
    EXPECT_EQ(expand_tilde_home("~"), "/home/u");
    EXPECT_EQ(expand_tilde_home("~//x"), "/home/u/x");
    EXPECT_EQ(expand_tilde_home("~\\x"), "/home/u/x");
    EXPECT_EQ(expand_tilde_home("~user/x"), "~user/x");
    EXPECT_EQ(expand_tilde_home("/a/~/b"), "/a/~/b");
    env.set("HOME", nullptr);
    EXPECT_EQ(expand_tilde_home("~/x"), "~/x");
    env.set("HOME", "");
    EXPECT_EQ(expand_tilde_home("~/x"), "~/x");
}

TEST(AgentLaunchArgs, QuotesWhiteSpaceAndTheAppDataFlag) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string line;
        Words want;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"--flag 'two words' \"\"", {"--flag", "two words", ""}},
        {R"(a\"b c\")", {R"(a\b c\)"}},  // no escapes: the backslash stays, the quote still quotes
        {"x'y'\"z\"w", {"xyzw"}},
        {"'it\"s' \"unclosed rest", {"it\"s", "unclosed rest"}},
        {"a\u00a0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
        {"'\u00a0'", {"\u00a0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_launch_line(c.line), c.want) << c.line;

    auto antigravity = instance_of("antigravity");
    antigravity.launch_args = "--app-data-dir /x --keep --app-data-dir=/y last";
    EXPECT_EQ(agent_launch_args(antigravity), (Words{"--keep", "last"}));
    auto codex = instance_of("codex");
    codex.launch_args = "--app-data-dir /x";
    EXPECT_EQ(agent_launch_args(codex), (Words{"--app-data-dir", "/x"}));
    EXPECT_TRUE(agent_launch_args(instance_of("codex")).empty()) << "the row's own arguments never join in";
}

TEST(AgentChildEnv, VariableNames) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(128, 'A'), true}, {std::string(129, 'A'), false}, {"_", true},  {"_9", true},
        {"9A", false},                 {"A-B", false},                 {"", false},  {"A B", false},
        {"Ä", false},                  {"path", true},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_env_name(name), valid) << name;
}

// An ACP agent without a home of the instance's is given the registry's default folder, so
// that the user's XDG folders cannot send it elsewhere; the instance's own home still wins.
TEST(AgentChildEnv, AnAcpAgentGetsItsDefaultFolderWhateverTheXdgFolders) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_CONFIG_HOME", "/elsewhere/config");
    const auto value_of = [](const EnvPairs& pairs, std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : pairs)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(value_of(agent_child_env(instance_of("opencode")), "OPENCODE_CONFIG_DIR"), "/home/u/.config/opencode");
    EXPECT_EQ(value_of(agent_child_env(instance_of("copilot")), "COPILOT_HOME"), "/home/u/.copilot");
    ProviderInstance own = instance_of("opencode");
    own.home_path = "~/work-oc";
    EXPECT_EQ(value_of(agent_child_env(own), "OPENCODE_CONFIG_DIR"), "/home/u/work-oc");
    // Not for the programs of other protocols, nor the agents that choose their own folder.
    EXPECT_EQ(value_of(agent_child_env(instance_of("claude")), "CLAUDE_CONFIG_DIR"), std::nullopt);
    EXPECT_EQ(value_of(agent_child_env(instance_of("gemini")), "GEMINI_CLI_HOME"), std::nullopt);
}

// The OpenCode rows below Full get a configuration text whose permissions ask (Auto lets
// edits through), kept beside what the row or the user put in that text; other rows and Full
// get nothing.
TEST(AgentChildEnv, AskingLevelsGiveOpenCodeAConfigThatAsks) {
    const nlohmann::json asks = {{"edit", "ask"}, {"bash", "ask"}, {"webfetch", "ask"}};
    const nlohmann::json edits = {{"edit", "allow"}, {"bash", "ask"}, {"webfetch", "ask"}};
    struct Case {
        const char* driver;
        Mode mode;
        EnvPairs env;
        nlohmann::json expected;  // null: no pair
    };
    const Case cases[] = {
        {"opencode", Mode::ask, {}, {{"permission", asks}}},
        {"opencode", Mode::plan, {}, {{"permission", asks}}},
        {"opencode", Mode::auto_, {}, {{"permission", edits}}},
        {"deepseek", Mode::ask, {{"OPENCODE_CONFIG_CONTENT", R"({"enabled_providers":["deepseek"]})"}},
         {{"enabled_providers", {"deepseek"}}, {"permission", asks}}},
        {"opencode", Mode::ask, {{"OPENCODE_CONFIG_CONTENT", R"({"permission":{"bash":"allow"},"share":"disabled"})"}},
         {{"permission", asks}, {"share", "disabled"}}},
        {"opencode", Mode::ask, {{"OPENCODE_CONFIG_CONTENT", "not json"}}, {{"permission", asks}}},
        {"brindlemarsh", Mode::ask, {}, {{"permission", asks}}},
        {"opencode", Mode::full, {}, nullptr},
        {"gemini", Mode::ask, {}, nullptr},
        {"claude", Mode::ask, {}, nullptr},
    };
    for (const Case& c : cases) {
        const auto pair = asking_config_pair(c.driver, c.mode, c.env);
        if (c.expected.is_null()) {
            EXPECT_FALSE(pair) << c.driver;
            continue;
        }
        ASSERT_TRUE(pair) << c.driver;
        EXPECT_EQ(pair->first, "OPENCODE_CONFIG_CONTENT");
        EXPECT_EQ(nlohmann::json::parse(pair->second), c.expected) << c.driver;
    }
}

}  // namespace
}  // namespace brind::bridge
