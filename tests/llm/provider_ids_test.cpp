#include "llm/provider_ids.hpp"

#include "state/providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace brind::llm {

namespace {

struct IdCase {
    std::string_view input;
    std::string_view expected;
};

using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

TEST(ProviderDisplayName, NormalisesCaseSpaceAndSpelling) {
    const IdCase cases[] = {
        {"openai", "OpenAI"},
        {"OPENAI", "OpenAI"},
        {" oPeNaI\t", "OpenAI"},
        {"opencodego", "OpenCode Go"},
        {"OpenCode-Go", "OpenCode Go"},
        {"opencode", "OpenCode"},
        {"commandcode", "Command Code"},
        {"opendesign", "OpenDesign"},
        {"brindlemarsh", "BRINDLEMARSH"},
        {"fusion", "BRINDLEMARSH Fusion"},
        {"custom-abc123", "Custom provider"},
        {"CUSTOM-x", "Custom provider"},
        {"custom-", "Custom provider"},
        {"GROQ", "Groq"},
        {"zai", "Z.ai"},
        {"huggingface", "Hugging Face"},
        {"", "The provider"},
        {"custom", "The provider"},
        {"open-ai", "The provider"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(llm::get_provider_display_name(c.input), c.expected) << c.input;
}

TEST(ProviderDefaults, BaseAddressPathsAndModels) {
    struct Row {
        std::string_view id;
        std::string_view path_suffix;
        std::string_view model;
    };
    const Row rows[] = {
        {"openai", "/v1", "gpt-5.4-mini"},
        {"anthropic", "/v1", "gpt-5.4-mini"},
        {"gemini", ".googleapis.com", "gpt-5.4-mini"},
        {"openrouter", "/api/v1", "openrouter/free"},
        {"ollama", "/v1", "deepseek-v4.1-flash"},
        {"glm", "/api/paas/v4", "glm-5.2"},
        {"opencode", "/zen/v1", "deepseek-v4-flash"},
        {"opencode-go", "/zen/go/v1", "deepseek-v4.1-flash"},
        {" opencodego ", "/zen/go/v1", "deepseek-v4.1-flash"},
        {"commandcode", "/provider/v1", "gpt-5.4-mini"},
        {"brindlemarsh", "/functions/v1/llm-proxy", "gpt-6-astra"},
        {"groq", "/openai/v1", "openai/gpt-oss-120b"},
        {"qwen", "/compatible-mode/v1", "qwen3-max"},
    };
    for (const auto& r : rows) {
        EXPECT_TRUE(llm::provider_base_url(r.id).ends_with(r.path_suffix)) << r.id;
        EXPECT_FALSE(llm::provider_base_url(r.id).ends_with("/")) << r.id;
        EXPECT_EQ(llm::default_model_for_provider(r.id), r.model) << r.id;
    }
    EXPECT_NE(llm::provider_base_url("opencode-go"), llm::provider_base_url("opencode"));
}

TEST(ProviderDefaults, DeepSeekHasNoPath) {
    std::string_view url = llm::provider_base_url("deepseek");
    auto host_start = url.find("://");
    ASSERT_NE(host_start, std::string_view::npos);
    EXPECT_EQ(url.find('/', host_start + 3), std::string_view::npos) << url;
    EXPECT_EQ(llm::default_model_for_provider("deepseek"), "deepseek-v4-pro");
}

TEST(ProviderDefaults, OpenDesignSharesItsPresetAddress) {
    const auto* preset = state::find_provider_preset("opendesigncloud");
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(llm::provider_base_url("opendesign"), preset->base_url);
    EXPECT_EQ(llm::default_model_for_provider("opendesign"), "deepseek-v4.1-flash");
}

TEST(ProviderDefaults, PresetsUseTheirRows) {
    for (const auto& p : state::provider_presets()) {
        EXPECT_EQ(llm::provider_base_url(p.id), p.base_url) << p.id;
        EXPECT_EQ(llm::default_model_for_provider(p.id), p.default_model) << p.id;
        EXPECT_EQ(llm::get_provider_display_name(p.id), p.label) << p.id;
    }
}

TEST(ProviderDefaults, EveryProviderUsesItsRowUnderEitherSpelling) {
    for (const auto& p : state::provider_descriptors()) {
        for (std::string_view id : {p.id, p.key_spelling()}) {
            EXPECT_EQ(llm::provider_base_url(id), p.base_url) << id;
            EXPECT_EQ(llm::default_model_for_provider(id), p.default_model) << id;
            EXPECT_EQ(llm::get_provider_display_name(id), p.label) << id;
        }
    }
}

TEST(ProviderDefaults, UnknownCustomAndMiscasedIdsGetTheGeneralDefault) {
    // Base address and model compare in exact case, unlike the label.
    for (std::string_view id : {"custom-abc", "fusion", "nobody", "", "OpenAI", "GROQ",
                                "OpenCodeGo", "Brindlemarsh"}) {
        EXPECT_EQ(llm::provider_base_url(id), llm::k_general_base_url) << id;
        EXPECT_EQ(llm::default_model_for_provider(id), llm::k_general_default_model) << id;
    }
    EXPECT_EQ(llm::provider_base_url("openai"), llm::k_general_base_url);
}

TEST(RequestModelId, IsSentUnchanged) {
    EXPECT_EQ(llm::resolve_request_model_id("brindlemarsh", "claude-opus-4-7-house"),
              "claude-opus-4-7-house");
    EXPECT_EQ(llm::resolve_request_model_id("openrouter", " Some/Model "), " Some/Model ");
}

TEST(ClaudeVersion, ReadsTheNumbersAfterTheFamilyMarker) {
    struct VCase {
        std::string_view model;
        Version expected;
    };
    const VCase cases[] = {
        {"claude-opus-4-6-house", std::pair{4u, 6u}},
        {"claude-sonnet-4-20250514", std::pair{4u, 0u}},  // a date is not a minor
        {"CLAUDE-OPUS-5", std::pair{5u, 0u}},
        {"claude-haiku-5-5-house", std::pair{5u, 5u}},
        {"claude-opus-4.7", std::pair{4u, 7u}},
        {"claude-opus-4-99", std::pair{4u, 99u}},
        {"claude-opus-4-100", std::pair{4u, 0u}},
        {"claude-opus-4--7", std::pair{4u, 0u}},  // exactly one separator is skipped
        {"claude-opus-4\u00e97", std::pair{4u, 7u}},  // a separator is a whole character
        {"claude-sonnet-x-5", std::nullopt},
        {"claude-opus-", std::nullopt},
        {"claude-opus-4294967296", std::nullopt},
        {"claude-opus-4294967295", std::pair{4294967295u, 0u}},
        {"gpt-5", std::nullopt},
        // "opus-" is looked for first, wherever it is.
        {"sonnet-3-7-opus-5", std::pair{5u, 0u}},
        // The first marker found decides, even when its numbers are missing.
        {"opus-x-sonnet-4-5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::parse_claude_version(c.model), c.expected) << c.model;
}

TEST(XhighEffort, ModelTable) {
    struct XCase {
        std::string_view model;
        bool expected;
    };
    const XCase cases[] = {
        {"claude-opus-4-7-house", true},
        {"claude-opus-4-6-house", false},
        {"claude-sonnet-4-7", false},  // only Opus gets it at major 4
        {"claude-sonnet-5-5-house", true},
        {"claude-fable-5-2-house", true},
        {"Mythos-preview", true},
        {"FABLE", true},
        {"claude-haiku-3-9", false},
        {"claude-opus-4-20250514", false},
        // A date stamp right after the family is no version.
        {"claude-3-7-sonnet-20250219", false},
        {"claude-3-5-haiku-20241022", false},
        {"claude-opus-99", true},
        {"gpt-6", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::supports_xhigh_effort(c.model), c.expected) << c.model;
}

}  // namespace brind::llm
