#include "llm/effort.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brind::llm {

namespace {

struct EffortCase {
    std::string_view input;
    std::string_view expected;
};

struct ModelCase {
    std::string_view model;
    std::string_view effort;
    std::string_view expected;
};

}  // namespace

TEST(EffortLevel, ParsesTrimmedCaseFreeNamesAndDefaultsToMax) {
    const EffortCase cases[] = {
        {"  HIGH \t", "high"}, {"\u00a0medium\u3000", "medium"},
        {"Minimal", "low"},    {"FAST", "low"},
        {"none", "none"},      {"Light", "light"},
        {"xHigh", "xhigh"},    {"ULTRA", "ultra"},
        {"", "max"},           {"   ", "max"},
        {"max", "max"},        {"extreme", "max"},
        {"x-high", "max"},     {"medium!", "max"},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::parse_effort_level(c.input), c.expected) << c.input;
}

TEST(EffortLevel, ClampsToFourValues) {
    const EffortCase cases[] = {
        {"none", "low"},  {"light", "low"},   {"low", "low"},   {"medium", "medium"},
        {"high", "high"}, {"xhigh", "high"},  {"max", "max"},   {"ultra", "max"},
        {"", "max"},      {"nonsense", "max"}, {" FAST ", "low"},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::clamp_effort_level(c.input), c.expected) << c.input;
}

TEST(EffortLevel, RanksAreSignedAndLightTiesLow) {
    EXPECT_EQ(llm::effort_rank("none"), -1);
    EXPECT_LT(llm::effort_rank("none"), llm::effort_rank("light"));
    EXPECT_EQ(llm::effort_rank("light"), llm::effort_rank("low"));
    EXPECT_EQ(llm::effort_rank("minimal"), 0);
    const std::string_view ordered[] = {"low", "medium", "high", "xhigh", "max", "ultra"};
    for (std::size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_EQ(llm::effort_rank(ordered[i]), llm::effort_rank(ordered[i - 1]) + 1) << ordered[i];
    // Unknown text ranks as "max".
    EXPECT_EQ(llm::effort_rank("whatever"), llm::effort_rank("max"));
}

TEST(OpenAiEffort, FollowsTheGptVersion) {
    const ModelCase cases[] = {
        // "none" by version.
        {"gpt-5", "none", "minimal"},
        {"gpt-5.1", "none", "none"},
        {"gpt-6", "none", "none"},
        {"gpt-4.1", "none", "low"},
        {"o3", "none", "low"},
        {"gpt-oss-120b", "none", "low"},  // a letter after "gpt-": no version
        {"gpt-5.100", "none", "minimal"}, // minor of 100 or more counts as 0
        {"gpt-5.99", "none", "none"},
        {"gpt-99999999999", "none", "low"},  // major does not fit 32 bits
        // Top levels by version.
        {"gpt-5.2", "", "xhigh"},
        {"gpt-5.1", "ultra", "high"},
        {"gpt-5.1-codex-max", "max", "xhigh"},
        {"gpt-4o", "xhigh", "high"},
        {"gpt-4o-codex-max", "ultra", "xhigh"},
        {"o3", "max", "high"},
        // The version is read after the last "/"; "codex-max" anywhere in the id counts.
        {"openai/gpt-6", "xhigh", "xhigh"},
        {"gpt-6/o3", "xhigh", "high"},
        {"vendor-codex-max/o3", "xhigh", "xhigh"},
        // EffortCase of the model id does not matter.
        {"GPT-5-Codex-Max", "none", "minimal"},
        {"GPT-5-Codex-Max", "max", "xhigh"},
        // Middle levels pass through.
        {"o3", "light", "low"},
        {"o3", "fast", "low"},
        {"gpt-6", "medium", "medium"},
        {"gpt-6", "HIGH", "high"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(llm::openai_effort_for_model(c.model, c.effort), c.expected)
            << c.model << " / " << c.effort;
}

TEST(ClientEffort, ResponsesUsesOpenAiValuesOnlyForGptModels) {
    const ModelCase cases[] = {
        {"grok-4", "max", "high"},    {"grok-4", "ultra", "high"},   {"grok-4", "none", "low"},
        {"grok-4", "xhigh", "high"},  {"grok-4", "medium", "medium"},
        {"GPT-5.2", "max", "xhigh"}, {"gpt-5", "none", "minimal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(llm::responses_effort(c.model, c.effort), c.expected)
            << c.model << " / " << c.effort;
}

TEST(ClientEffort, ChatCompletionsByProvider) {
    struct ProviderCase {
        std::string_view provider;
        std::string_view model;
        std::string_view effort;
        std::string_view expected;
    };
    const ProviderCase cases[] = {
        {"OpenAI", "gpt-5", "none", "minimal"},
        {"openai", "gpt-5.2", "max", "xhigh"},
        {"brindlemarsh", "claude-opus-4-7-house", "xhigh", "xhigh"},
        {"BRINDLEMARSH", "claude-opus-4-6-house", "xhigh", "high"},  // model lacks xhigh
        {"brindlemarsh", "gpt-6-astra", "none", "none"},
        {"brindlemarsh", "claude-fable-5-2-house", "max", "max"},
        {"deepseek", "deepseek-v4-pro", "max", "max"},
        {"deepseek", "deepseek-v4-pro", "none", "low"},
        {"groq", "claude-opus-4-7-house", "xhigh", "high"},  // xhigh only on the gateway
    };
    for (const auto& c : cases)
        EXPECT_EQ(llm::chat_completions_effort(c.provider, c.model, c.effort), c.expected)
            << c.provider << " / " << c.model << " / " << c.effort;
}

}  // namespace brind::llm
