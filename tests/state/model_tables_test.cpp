#include "state/model_tables.hpp"
#include "state/settings.hpp"

#include "fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

// Empty run-time tables before and after each test.
class ModelTables : public ::testing::Test {
protected:
    void SetUp() override { reset_model_tables_for_tests(); }
    void TearDown() override { reset_model_tables_for_tests(); }
};

// A private data folder (XDG_DATA_HOME) and key variables for one test.
class DataHome {
public:
    DataHome() {
        char tmpl[] = "/tmp/brind-tables-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        dir_ = root_ / "com.tessevarn.brindlemarsh";
        fs::create_directories(dir_);
        set("XDG_DATA_HOME", root_.c_str());
    }
    ~DataHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void set(const char* name, const char* value) { env_.set(name, value); }
    void write_custom(const std::string& text) { std::ofstream(dir_ / "custom-providers.json") << text; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path root_, dir_;
    brind::testing::ScopedEnv env_;
};

HouseSettings with_fast() {
    HouseSettings hs;
    hs.fast = std::pair{1.0, 2.0};
    return hs;
}

double four_places(double v) { return std::round(v * 10000.0) / 10000.0; }

TEST_F(ModelTables, FastModeFollowsHouseSettingsThenBuiltInList) {
    EXPECT_FALSE(house_settings_loaded());
    EXPECT_TRUE(supports_fast_mode("gpt-6-astra"));
    EXPECT_FALSE(supports_fast_mode("claude-opus-5"));

    replace_house_settings({{"claude-opus-5", with_fast()}, {"gpt-5.5", HouseSettings{}}});
    EXPECT_TRUE(house_settings_loaded());
    EXPECT_TRUE(supports_fast_mode("claude-opus-5"));
    EXPECT_TRUE(supports_fast_mode("gpt-5.5"));  // entry without a range: built-in list
    EXPECT_FALSE(supports_fast_mode("gpt-6-mini-house"));

    // Replacing is whole: the old entry is gone, the flag stays.
    replace_house_settings({});
    EXPECT_FALSE(supports_fast_mode("claude-opus-5"));
    EXPECT_TRUE(house_settings_loaded());
}

TEST_F(ModelTables, HouseSettingsLookupTrimsTheId) {
    HouseSettings hs;
    hs.efforts = {"low", "max"};
    replace_house_settings({{"gpt-6-astra", hs}});
    EXPECT_EQ(house_settings_for("  gpt-6-astra\t"), hs);
    EXPECT_EQ(house_settings_for("gpt-6"), std::nullopt);
}

TEST_F(ModelTables, UsageMultiples) {
    // Row prices 0.1 / 0.5 / 0.01 and 0.15 / 0.6 / 0.003; the free row has a fixed 0.
    EXPECT_EQ(four_places(alias_multiple_for("qwen-3.8-flash-house")), 1.7594);
    EXPECT_EQ(four_places(alias_multiple_for("deepseek-v4.1-flash-house")), 0.9952);
    EXPECT_EQ(alias_multiple_for("brindlemarsh-fusion"), 0.0);  // fixed, not clamped
    EXPECT_EQ(alias_multiple_for("brindlemarsh-max-house"), 6.0);
    EXPECT_EQ(alias_multiple_for("not-a-model"), 1.0);

    replace_alias_multiples({{"qwen-3.8-flash-house", 1.5}, {"not-a-model", 0.5}});
    EXPECT_EQ(four_places(alias_multiple_for("qwen-3.8-flash-house")), 3.5188);
    EXPECT_EQ(alias_multiple_for("not-a-model"), 1.0);  // no base, no scale
    EXPECT_EQ(four_places(alias_multiple_for(" qwen-3.8-flash-house")), 1.0);  // untrimmed

    // House prices win over the row and are clamped to 0.5..10; a priced model needs no row.
    HouseSettings cheap, dear;
    cheap.prices = std::array{0.0, 0.0, 0.0};
    dear.prices = std::array{1000.0, 1000.0, 1000.0};
    replace_house_settings({{"deepseek-v4.1-flash-house", cheap}, {"outside-model", dear}});
    replace_alias_multiples({});
    EXPECT_EQ(alias_multiple_for("deepseek-v4.1-flash-house"), 0.5);
    EXPECT_EQ(alias_multiple_for("outside-model"), 10.0);
}

TEST_F(ModelTables, LabelsAndCompaniesOfHouseRows) {
    const HouseModel& astra = *find_house_model("gpt-6-astra");
    const HouseModel& luna = *find_house_model("gpt-6-luna");
    EXPECT_EQ(alias_label_for(astra), astra.label);
    replace_alias_labels({{"gpt-6-astra", AliasLabel{"Astra Prime", "Acme"}},
                          {"gpt-6-luna", AliasLabel{"Luna Two", std::nullopt}}});
    EXPECT_EQ(alias_label_for(astra), "Astra Prime");
    EXPECT_EQ(alias_company_for(astra), "Acme");
    EXPECT_EQ(alias_label_for(luna), "Luna Two");
    EXPECT_EQ(alias_company_for(luna), luna.company);
}

TEST_F(ModelTables, ModelIdentity) {
    replace_alias_labels({{"gateway-new", AliasLabel{"Gateway New", std::nullopt}},
                          {"gateway-blank", AliasLabel{"  ", "Nobody"}},
                          {"zai-org/GLM-5", AliasLabel{"GLM Five", "Zhipu"}}});
    using Id = std::optional<ModelIdentity>;
    struct Case {
        const char* provider;
        const char* model;
        Id expected;
    };
    const Case cases[] = {
        {"openai", "gpt-6-astra", std::nullopt},  // known providers name their own models
        {"custom-x", "gpt-6-astra", std::nullopt},
        {"ollama", "gpt-6-astra", ModelIdentity{"GPT-6 Astra", "OpenAI"}},
        {"brindlemarsh", "gateway-new", ModelIdentity{"Gateway New", "BRINDLEMARSH"}},
        {"opencode", "gateway-new", std::nullopt},
        {"brindlemarsh", "gateway-blank", std::nullopt},
        {"brindlemarsh", "zai-org/GLM-5", ModelIdentity{"GLM Five", "Zhipu"}},
        {"brindlemarsh", "deepseek/deepseek-v4-pro", ModelIdentity{"DeepSeek V4 Pro (latest)", "DeepSeek"}},
        {"brindlemarsh", "moonshotai/Kimi-K2.7-Code-Highspeed",
         ModelIdentity{"Kimi K2.7 Code HighSpeed", "Moonshot AI"}},
        {"brindlemarsh", "tencent/hy3-paid", ModelIdentity{"Tencent Hy3", "Tencent"}},
        {"brindlemarsh", "nvidia/nemotron-3-ultra-550b-a55b", ModelIdentity{"Nemotron 3 Ultra", "Nvidia"}},
        {"brindlemarsh", "poolside/laguna-s-2.1-free", ModelIdentity{"Laguna S 2.1 (Free)", "Poolside"}},
        {"brindlemarsh", "meituan/LongCat-2.0:free", ModelIdentity{"LongCat 2.0 (Free)", "Meituan"}},
        {"brindlemarsh", "inclusionai/ling-3.0-flash-sante:free",
         ModelIdentity{"Ling 3.0 Flash Sante (Free)", "Inclusion AI"}},
        {"brindlemarsh", "gpt-5.6-luna", ModelIdentity{"GPT-5.6 Luna", "OpenAI"}},
        {"brindlemarsh", "thinkingmachines/inkling", ModelIdentity{"Inkling", "Thinking Machines"}},
        {"brindlemarsh", "MiniMaxAI/MiniMax-M3", ModelIdentity{"MiniMax M3", "MiniMax"}},
        {"brindlemarsh", "meta/muse-spark-1.3", ModelIdentity{"Muse Spark 1.3", "Meta"}},
        {"brindlemarsh", "Qwen/Qwen3.8-Max", ModelIdentity{"Qwen3.8 Max", "Alibaba"}},
        {"brindlemarsh", "stepfun/Step-3.7-Flash", ModelIdentity{"Step 3.7 Flash", "StepFun"}},
        {"brindlemarsh", "xai/grok-4.6", ModelIdentity{"Grok 4.6", "xAI"}},
        {"brindlemarsh", "xiaomi/mimo-v2.5", ModelIdentity{"MiMo V2.5", "Xiaomi"}},
        {"brindlemarsh", "google/gemini-3.8-flash", ModelIdentity{"Gemini 3.8 Flash", "Google"}},
        {"opencode", "gpt-5.6-terra", ModelIdentity{"GPT 5.6 Terra", "OpenAI"}},
        {"opencode", "mimo-v2.5-free", ModelIdentity{"MiMo V2.5 (Free)", "Xiaomi"}},
        {"opencode", "claude-opus-4-8", ModelIdentity{"Claude Opus 4.8", "Anthropic"}},
        {"ollama", "gpt-oss:120b", ModelIdentity{"GPT-OSS 120B", "OpenAI"}},
        {"ollama", "deepseek-v4-pro:0813", ModelIdentity{"DeepSeek V4 Pro 0813", "DeepSeek"}},
        {"ollama", "gemma4:31b", ModelIdentity{"Gemma 4 31B", "Google"}},
        {"ollama", "mistral-large-3:675b", ModelIdentity{"Mistral Large 3 675B", "Mistral"}},
        {"ollama", "gpt-5.6-terra", std::nullopt},  // pairs match whole
        {"brindlemarsh", "Qwen/qwen3.8-max", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_identity_for(c.provider, c.model), c.expected) << c.provider << " " << c.model;
}

TEST_F(ModelTables, RoutingToProviderAndModel) {
    DataHome home;
    for (const char* v : {"COMMAND_CODE_API_KEY", "OPENAI_API_KEY", "OLLAMA_API_KEY",
                          "OPENCODE_API_KEY"})
        home.set(v, nullptr);
    home.set("OPENCODE_API_KEY", "oc-key");
    using Opt = std::optional<std::string>;
    struct Case {
        Opt provider_override, model_override;
        std::string provider, model;
        Opt base_url;
        ProviderModelChoice expected;
    };
    const Case cases[] = {
        {{}, {}, "commandcode", "gpt-6-astra", "http://b", {"brindlemarsh", "gpt-6-astra", {}}},
        {{}, {}, "openai", "gpt-6-astra", {}, {"openai", "gpt-6-astra", {}}},
        {{}, {}, "mystery", "gpt-6-astra", "http://b", {"brindlemarsh", "gpt-6-astra", {}}},
        {{}, {}, "mystery", "plain-model", "http://b", {"mystery", "plain-model", "http://b"}},
        {{}, {}, "custom-unsaved", "gpt-6-astra", {}, {"custom-unsaved", "gpt-6-astra", {}}},
        {{}, {}, "opencode", "gpt-6-astra", "http://b", {"opencode", "gpt-6-astra", "http://b"}},
        {{}, {}, "brindlemarsh", "gpt-6-astra", "http://gw", {"brindlemarsh", "gpt-6-astra", "http://gw"}},
        {" openai ", " gpt-6-luna ", "openai", "x", "http://b", {"openai", "gpt-6-luna", "http://b"}},
        {"groq", "  ", "openai", "plain-model", "http://b", {"groq", "plain-model", {}}},
        {"   ", {}, "mystery", "gpt-6-astra", {}, {"brindlemarsh", "gpt-6-astra", {}}},
    };
    for (const auto& c : cases) {
        Settings s;
        s.provider = c.provider;
        s.model = c.model;
        s.base_url = c.base_url;
        EXPECT_EQ(resolve_provider_and_model(c.provider_override, c.model_override, s), c.expected)
            << c.provider << " / " << c.model;
    }
}

TEST_F(ModelTables, CustomProvidersFile) {
    DataHome home;
    EXPECT_TRUE(load_custom_providers().empty());  // no file

    home.write_custom(R"([
      {"id": "custom-a", "name": "A", "baseUrl": "http://127.0.0.1:1/v1//", "extra": 1},
      {"id": "custom-b", "name": "B", "baseUrl": "///", "models": ["m1", "m2"]},
      {"id": "custom", "name": "Short", "baseUrl": "http://x"}
    ])");
    auto list = load_custom_providers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (CustomProvider{"custom-a", "A", "http://127.0.0.1:1/v1//", {}}));
    EXPECT_EQ(list[1].models, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(load_custom_providers(home.dir()), list);

    EXPECT_EQ(custom_provider_by_id("  custom-a ")->name, "A");
    EXPECT_EQ(custom_provider_by_id("custom"), std::nullopt);  // too short to be looked up
    EXPECT_EQ(custom_provider_by_id("custom-c"), std::nullopt);
    EXPECT_EQ(custom_provider_base_url("custom-a"), "http://127.0.0.1:1/v1");
    EXPECT_EQ(custom_provider_base_url("custom-b"), "");
    EXPECT_EQ(custom_provider_base_url("custom-c"), std::nullopt);

    // One element that does not fit spoils the whole list.
    const char* bad[] = {
        R"({"id": "custom-a", "name": "A", "baseUrl": "u"})",
        R"([{"id": "custom-a", "name": "A"}])",
        R"([{"id": "custom-a", "name": "A", "baseUrl": "u", "models": [1]}])",
        R"([{"id": "custom-a", "id": "custom-b", "name": "A", "baseUrl": "u"}])",
        R"([{"id": "custom-a", "name": null, "baseUrl": "u"}])",
        R"([{"id": "custom-a", "name": "A", "baseUrl": "u"}, 7])",
        R"([{"id": "custom-a", "name": "A", "baseUrl": "u"}] [])",
        "[{\"id\": \"custom-\xff\", \"name\": \"A\", \"baseUrl\": \"u\"}]",
        "",
    };
    for (const char* text : bad) {
        home.write_custom(text);
        EXPECT_TRUE(load_custom_providers().empty()) << text;
    }
}

TEST_F(ModelTables, ProviderExists) {
    DataHome home;
    home.write_custom(R"([{"id": "custom-a", "name": "A", "baseUrl": "u"}])");
    const std::pair<const char*, bool> cases[] = {
        {"ollama", true},        {" ollama ", false},      {"opencode", true},
        {"brindlemarsh", true},  {"commandcode", true},    {" opencodego ", true},
        {"opencode-go", false},  {" groq ", true},         {"huggingface", true},
        {"custom-a", true},      {" custom-a ", true},     {"custom-b", false},
        {"OpenAI", false},       {"glm", false},           {"", false},
    };
    for (auto [id, exists] : cases) EXPECT_EQ(provider_exists(id), exists) << '"' << id << '"';
}

}  // namespace
