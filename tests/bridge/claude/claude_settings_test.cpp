// Whether a Claude Code instance talks to a custom endpoint: its pairs, this process's
// environment and the settings.json of its configuration folder, with a scratch HOME and
// real files. The settings file is only ever read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bridge/programs/agent_env.hpp"
#include "bridge/claude/claude_settings.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"

namespace brind::bridge::claude_settings_tests {
namespace {

namespace fs = std::filesystem;

class ClaudeSettingsLookup : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home().c_str());
        env_.set("ANTHROPIC_BASE_URL", nullptr);
        env_.set("CLAUDE_CONFIG_DIR", nullptr);
        fs::create_directories(home() / ".claude");
    }
    fs::path home() const { return dir_.path() / "home"; }
    void settings_at(const fs::path& folder, std::string_view text) {
        fs::create_directories(folder);
        testing::put_file(folder / "settings.json", text);
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
};

TEST_F(ClaudeSettingsLookup, SettingsFileEnvBlock) {
    const struct {
        const char* name;
        const char* text;
        bool custom;
    } cases[] = {
        {"address", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9/"}})", true},
        {"number", R"({"env":{"ANTHROPIC_BASE_URL":8080}})", false},
        {"blank", "{\"env\":{\"ANTHROPIC_BASE_URL\":\" \\t\\u3000\"}}", false},
        {"other letter case", R"({"env":{"anthropic_base_url":"http://x"}})", false},
        {"env not an object", R"({"env":"ANTHROPIC_BASE_URL=http://x"})", false},
        {"syntax error", R"({"env":{"ANTHROPIC_BASE_URL":"http://x"},})", false},
        {"duplicate key", R"({"env":{"ANTHROPIC_BASE_URL":"http://x"},"env":{}})", false},
        {"not an object", R"(["http://x"])", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_at(home() / ".claude", c.text);
        EXPECT_EQ(claude_settings_base_url({}, std::nullopt), c.custom);
        // Only read: the file is as it was.
        EXPECT_EQ(testing::file_text(home() / ".claude" / "settings.json"), c.text);
    }
    fs::remove(home() / ".claude" / "settings.json");
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
    // A folder in place of the file, and an unreadable file, count as absent too.
    fs::create_directories(home() / ".claude" / "settings.json");
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
}

TEST_F(ClaudeSettingsLookup, PairsAndProcessEnvironment) {
    // The first pair of the exact name decides for the pairs; a blank one is not passed over.
    EXPECT_TRUE(claude_settings_base_url({{"ANTHROPIC_BASE_URL", "http://a"}}, std::nullopt));
    EXPECT_FALSE(claude_settings_base_url({{"ANTHROPIC_BASE_URL", "  "}, {"ANTHROPIC_BASE_URL", "http://a"}},
                                          std::nullopt));
    EXPECT_FALSE(claude_settings_base_url({{"anthropic_base_url", "http://a"}}, std::nullopt));
    // ... and the search goes on into the process environment and the file.
    env_.set("ANTHROPIC_BASE_URL", "http://b");
    EXPECT_TRUE(claude_settings_base_url({{"ANTHROPIC_BASE_URL", "  "}}, std::nullopt));
    env_.set("ANTHROPIC_BASE_URL", " ");
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
    env_.set("ANTHROPIC_BASE_URL", "http://\xff");
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
    settings_at(home() / ".claude", R"({"env":{"ANTHROPIC_BASE_URL":"http://c"}})");
    EXPECT_TRUE(claude_settings_base_url({{"ANTHROPIC_BASE_URL", ""}}, std::nullopt));
}

TEST_F(ClaudeSettingsLookup, ConfigurationFolder) {
    const std::string custom = R"({"env":{"ANTHROPIC_BASE_URL":"http://c"}})";
    settings_at(home() / "pairs", custom);
    settings_at(dir_.path() / "process", custom);
    settings_at(dir_.path() / "given", custom);

    // Named by a pair in any letter case, "~" expanded.
    EXPECT_TRUE(claude_settings_base_url({{"Claude_Config_Dir", "~/pairs"}}, std::nullopt));
    EXPECT_TRUE(claude_settings_base_url({{"CLAUDE_CONFIG_DIR", "~\\pairs"}}, std::nullopt));
    // The first such pair wins, even over a later one that would answer true.
    EXPECT_FALSE(claude_settings_base_url({{"claude_config_dir", "~/none"}, {"CLAUDE_CONFIG_DIR", "~/pairs"}},
                                          std::nullopt));
    // The caller's folder is used as given: its "~" is not expanded.
    EXPECT_FALSE(claude_settings_base_url({}, std::string("~/pairs")));
    EXPECT_TRUE(claude_settings_base_url({{"CLAUDE_CONFIG_DIR", "~/none"}}, (dir_.path() / "given").string()));
    // This process's CLAUDE_CONFIG_DIR, verbatim, before HOME's .claude.
    env_.set("CLAUDE_CONFIG_DIR", (dir_.path() / "process").c_str());
    EXPECT_TRUE(claude_settings_base_url({}, std::nullopt));
    env_.set("CLAUDE_CONFIG_DIR", "~/pairs");
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
    env_.set("CLAUDE_CONFIG_DIR", "");
    settings_at(home() / ".claude", custom);
    EXPECT_TRUE(claude_settings_base_url({}, std::nullopt));
    // Without HOME there is nowhere to look.
    env_.set("CLAUDE_CONFIG_DIR", nullptr);
    env_.set("HOME", nullptr);
    EXPECT_FALSE(claude_settings_base_url({}, std::nullopt));
}

TEST_F(ClaudeSettingsLookup, ExpandTildeHome) {
    const std::string h = home().string();
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"~", h}, {"~/", h}, {"~//", h}, {"~/a", h + "/a"}, {"~//a", h + "/a"}, {"~\\x", h + "/x"},
        {"~name/x", "~name/x"}, {"a/~", "a/~"}, {"", ""},
    };
    // "~/" may keep its separator: the same folder.
    for (const auto& c : cases) EXPECT_EQ(fs::path(expand_tilde_home(c.in)) / "", fs::path(c.out) / "") << c.in;
    env_.set("HOME", nullptr);
    EXPECT_EQ(expand_tilde_home("~/a"), "~/a");
}

TEST_F(ClaudeSettingsLookup, ApiAccessFromTheChildsEnvironmentOrACustomEndpoint) {
    const char* const names[] = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                 "CLAUDE_CODE_USE_FOUNDRY"};
    for (const char* name : names) env_.set(name, nullptr);
    EXPECT_FALSE(claude_api_access({}));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(claude_api_access({{name, "1"}}));
        EXPECT_FALSE(claude_api_access({{name, " "}}));
        // Only the exact name counts.
        EXPECT_FALSE(claude_api_access({{text::ascii_lower(name), "1"}}));
        // The process's variable, unless the instance's pair of that name says otherwise.
        env_.set(name, "1");
        EXPECT_TRUE(claude_api_access({}));
        EXPECT_FALSE(claude_api_access({{name, ""}}));
        env_.set(name, nullptr);
    }
    EXPECT_TRUE(claude_api_access({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}));
    settings_at(home() / ".claude", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9"}})");
    EXPECT_TRUE(claude_api_access({}));
}

}  // namespace
}  // namespace brind::bridge::claude_settings_tests
