#include "state/providers.hpp"

#include "state/credentials.hpp"

#include "fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

using ProviderEnv = brind::testing::ScopedEnv;

TEST(Providers, KnownProviderIds) {
    const std::pair<const char*, bool> cases[] = {
        {"openai", true},       {" openai\t", true},     {"OpenAI", false},
        {"gemini", true},       {"deepseek", true},      {"anthropic", true},
        {"openrouter", true},   {"commandcode", true},   {"opencodego", true},
        {"opencode-go", false}, {"opencode", false},     {"ollama", false},
        {"glm", false},         {"opendesign", false},   {"fusion", false},
        {"brindlemarsh", false}, {"custom-", true},      {"custom-abc", true},
        {"custom", false},      {"groq", true},          {"opendesigncloud", true},
        {" huggingface ", true}, {"Groq", false},        {"", false},
    };
    for (auto [id, known] : cases) EXPECT_EQ(is_known_provider(id), known) << '"' << id << '"';
}

TEST(Providers, KeyVariableNames) {
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"openai", "OPENAI_API_KEY"},
        {" anthropic ", "ANTHROPIC_API_KEY"},
        {"ollama", "OLLAMA_API_KEY"},
        {"opencode", "OPENCODE_API_KEY"},
        {"opencodego", "OPENCODE_GO_API_KEY"},
        {"opencode-go", std::nullopt},
        {"commandcode", "COMMAND_CODE_API_KEY"},
        {"brindlemarsh", "BRINDLEMARSH_API_KEY"},
        {"qwen", "DASHSCOPE_API_KEY"},
        {"huggingface", "HF_TOKEN"},
        {"glm", std::nullopt},
        {"custom-x", std::nullopt},
        {"OPENAI", std::nullopt},
    };
    for (auto [id, env] : cases) EXPECT_EQ(get_provider_key_env_name(id), env) << id;
}

TEST(Providers, KeyVariableIsTrimmedAndBlankOrInvalidCountsAsUnset) {
    ProviderEnv env;
    env.set("GROQ_API_KEY", "  gsk-123 \n");
    EXPECT_EQ(read_provider_key_env("groq"), "gsk-123");
    env.set("GROQ_API_KEY", " \t ");
    EXPECT_EQ(read_provider_key_env("groq"), std::nullopt);
    env.set("GROQ_API_KEY", "ab\xff");
    EXPECT_EQ(read_provider_key_env("groq"), std::nullopt);
    env.set("GROQ_API_KEY", nullptr);
    EXPECT_EQ(read_provider_key_env("groq"), std::nullopt);
}

TEST(Providers, ResolveKeyFromEnvironmentAndCustomProviders) {
    char tmpl[] = "/tmp/brind-providers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path home = tmpl;
    fs::create_directories(home / "com.tessevarn.brindlemarsh");
    std::ofstream(home / "com.tessevarn.brindlemarsh" / "custom-providers.json")
        << R"([{"id":"custom-local","name":"Local","baseUrl":"http://127.0.0.1:9/v1"}])";
    ProviderEnv env;
    env.set("XDG_DATA_HOME", home.c_str());
    env.set("OPENAI_API_KEY", "  sk-live  ");
    env.set("MISTRAL_API_KEY", nullptr);

    EXPECT_EQ(resolve_provider_key("openai"), "sk-live");
    EXPECT_EQ(resolve_provider_key("mistral"), std::nullopt);
    EXPECT_EQ(resolve_provider_key("custom-local"), "");  // may need no key
    EXPECT_EQ(resolve_provider_key("custom-other"), std::nullopt);

    // Where the store can be asked, the strict look-up agrees; where it cannot, it says so
    // instead of answering "no key".
    if (auto strict = lookup_provider_key("custom-other"); strict)
        EXPECT_EQ(*strict, std::nullopt);
    else
        EXPECT_FALSE(strict.error().message().empty());
    fs::remove_all(home);
}

TEST(Providers, EffortApprovalAndPermissionNames) {
    const std::pair<const char*, const char*> efforts[] = {
        {"none", "none"},   {" NONE ", "none"}, {"low", "low"},     {"Minimal", "low"},
        {"fast", "low"},    {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"},
        {"ultra", "ultra"}, {"light", "light"}, {"", "max"},        {"extreme", "max"},
    };
    for (auto [in, out] : efforts) EXPECT_EQ(parse_effort_level(in), out) << in;

    const std::pair<const char*, const char*> approvals[] = {
        {"full", "full"}, {" Full-Access ", "full"}, {"YOLO", "full"}, {"auto", "auto"},
        {"approve-for-me", "auto"}, {"ask", "ask"}, {"", "ask"}, {"never", "ask"},
    };
    for (auto [in, out] : approvals) EXPECT_EQ(normalize_approval_level(in), out) << in;

    const std::pair<const char*, const char*> permissions[] = {
        {"", "full"}, {"  ", "full"}, {"SANDBOX", "workspace"}, {" project ", "workspace"},
        {"workspace", "workspace"}, {"full", "full"}, {"anything", "full"},
    };
    for (auto [in, out] : permissions) EXPECT_EQ(normalize_permission(in), out) << in;
}

TEST(Providers, PresetTable) {
    auto presets = provider_presets();
    ASSERT_EQ(presets.size(), 14u);
    EXPECT_EQ(presets[0].id, "opendesigncloud");
    EXPECT_EQ(presets[0].key_env, "OPENDESIGN_API_KEY");
    const ProviderDescriptor* qwen = find_provider_preset("qwen");
    ASSERT_NE(qwen, nullptr);
    EXPECT_EQ(qwen->label, "Alibaba Cloud");
    EXPECT_TRUE(qwen->base_url.ends_with("/compatible-mode/v1"));
    EXPECT_EQ(find_provider_preset(" qwen"), nullptr);  // whole id, byte for byte
    for (const auto& p : presets) EXPECT_TRUE(p.base_url.starts_with("https://")) << p.id;
}

TEST(Providers, OneRowPerProviderUnderEitherSpelling) {
    std::set<std::string_view> ids;
    std::set<std::string_view> key_ids;
    std::size_t presets = 0;
    for (const auto& p : provider_descriptors()) {
        EXPECT_TRUE(ids.insert(p.id).second) << p.id;
        EXPECT_TRUE(key_ids.insert(p.key_spelling()).second) << p.id;
        EXPECT_EQ(find_provider(p.id), &p) << p.id;
        EXPECT_EQ(find_provider_by_key_id(p.key_spelling()), &p) << p.id;
        EXPECT_FALSE(p.base_url.ends_with("/")) << p.id;
        if (p.preset) {
            ++presets;
            EXPECT_EQ(find_provider_preset(p.id), &p) << p.id;
        }
    }
    EXPECT_EQ(presets, provider_presets().size());

    // The one provider with two spellings: the reading one and the one keys are filed under.
    const ProviderDescriptor* go = find_provider("opencodego");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->id, "opencode-go");
    EXPECT_EQ(find_provider_by_key_id("opencode-go"), nullptr);
    EXPECT_EQ(find_provider(" openai"), nullptr);  // whole id, byte for byte
}

TEST(Providers, HouseModelTable) {
    auto rows = house_models();
    EXPECT_EQ(rows[0].id, "gpt-6-astra");
    std::set<std::string_view> ids;
    for (const auto& r : rows) {
        EXPECT_TRUE(ids.insert(r.id).second) << "duplicate id shadows a row: " << r.id;
        EXPECT_EQ(r.backing_model, "deepseek/deepseek-v4.1-flash") << r.id;
        EXPECT_FALSE(r.label.empty() || r.company.empty()) << r.id;
    }
    for (const char* named : {"gpt-6.1-terra-house", "deepseek-v4.1-flash-house",
                              "claude-haiku-5-5-house", "gemini-4-argon-house", "kimi-k3.1-house"})
        EXPECT_NE(find_house_model(named), nullptr) << named;
    const HouseModel* fusion = find_house_model("brindlemarsh-fusion");
    ASSERT_NE(fusion, nullptr);
    EXPECT_EQ(fusion->label, "BRINDLEMARSH Fusion (free)");
    EXPECT_EQ(find_house_model("GPT-6-ASTRA"), nullptr);
    EXPECT_EQ(find_house_model("gpt-6-astra "), nullptr);
}

// Suites named Keyring* and NoKeyring* run through scripts/test_keyring, which sets
// BRIND_TEST_KEYRING and gives them a throwaway store (or none at all) and a scratch HOME.
std::string keyring_mode() {
    const char* v = std::getenv("BRIND_TEST_KEYRING");
    return v ? v : "";
}

TEST(KeyringProviders, StoredSecretComesFirstAndABlankOneIsSkipped) {
    if (keyring_mode() != "1") GTEST_SKIP() << "needs scripts/test_keyring";
    ProviderEnv env;
    env.set("OPENAI_API_KEY", "  sk-env ");
    ASSERT_TRUE(save_secret_to_keyring("openai", "   "));
    EXPECT_EQ(resolve_provider_key("openai"), "sk-env");
    EXPECT_EQ(lookup_provider_key("openai").value(), "sk-env");
    ASSERT_TRUE(save_secret_to_keyring("openai", " sk-stored\n"));
    EXPECT_EQ(resolve_provider_key("openai"), "sk-stored");
    ASSERT_TRUE(delete_secret_from_keyring("openai"));

    // A store that answers "no entry" is a real "no key".
    env.set("OLLAMA_API_KEY", nullptr);
    EXPECT_EQ(lookup_provider_key("ollama").value(), std::nullopt);
}

TEST(NoKeyringProviders, UnreachableStoreIsNotAMissingKey) {
    if (keyring_mode() != "absent") GTEST_SKIP() << "needs scripts/test_keyring --no-keyring";
    ProviderEnv env;
    env.set("OLLAMA_API_KEY", nullptr);
    env.set("DEEPSEEK_API_KEY", " sk-ds ");
    EXPECT_FALSE(lookup_provider_key("ollama").has_value());
    EXPECT_EQ(resolve_provider_key("ollama"), std::nullopt);
    EXPECT_EQ(resolve_provider_key("deepseek"), "sk-ds");  // the environment still counts
}

}  // namespace
