#include "llm/tool_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using brind::llm::k_arguments_not_json;
using brind::llm::parse_token_usage;
using brind::llm::parse_tool_arguments;
using brind::llm::TokenUsage;
using nlohmann::json;

TEST(ToolArguments, BlankPaddedAndNonObjectTextsParse) {
    struct Case {
        std::string text;
        json expected;
    };
    const Case cases[] = {
        {"", json::object()},
        {"  \n", json::object()},
        {"\u00a0\u3000\t", json::object()},  // Unicode white space, not only ASCII
        {"  {\"path\": \"a.txt\", \"n\": 2}\n ", json{{"path", "a.txt"}, {"n", 2}}},
        {"[1, \"two\"]", json::array({1, "two"})},
        {"\u2028 42 ", json(42)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tool_arguments(c.text), c.expected) << c.text;
}

TEST(ToolArguments, BrokenTextBecomesANoteCountingCharactersNotBytes) {
    // 6 ASCII characters and 10 two-byte letters: 16 characters, 26 bytes; cut off mid-object.
    std::string broken = "{\"p\":\"";
    for (int i = 0; i < 10; ++i) broken += "\xC3\xA9";
    const json note = parse_tool_arguments("  " + broken + "  ");

    ASSERT_TRUE(note.is_object());
    ASSERT_EQ(note.size(), 1u);
    const std::string text = note.at(std::string(k_arguments_not_json)).get<std::string>();
    const std::string tail = "; the arguments were 16 characters";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("\xC3\xA9"), std::string::npos) << "the arguments themselves are not kept";
}

TEST(TokenUsageReading, ProviderStylesReduceToTheSameCounts) {
    struct Case {
        const char* name;
        json usage;
        TokenUsage expected;
    };
    const Case cases[] = {
        {"openai cached details",
         json::parse(R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":80}})"),
         {20, 20, 80}},
        {"anthropic reads and writes",
         json::parse(
             R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":300,"cache_creation_input_tokens":40})"),
         {10, 5, 340}},
        {"hits beside the prompt total never go below zero",
         json::parse(R"({"prompt_tokens":10,"prompt_cache_hit_tokens":30})"), {0, 0, 30}},
        {"larger of the two names and of the two hit counts",
         json::parse(R"({"prompt_tokens":7,"input_tokens":50,"completion_tokens":9,"output_tokens":3,
                         "prompt_tokens_details":{"cached_tokens":4},"prompt_cache_hit_tokens":6})"),
         {44, 9, 6}},
        {"negative, fractional and text counts are 0",
         json::parse(R"({"prompt_tokens":-1,"completion_tokens":2.5,"cache_read_input_tokens":"9"})"), {0, 0, 0}},
        {"details that are not an object",
         json::parse(R"({"prompt_tokens":5,"prompt_tokens_details":[80]})"), {5, 0, 0}},
        {"not an object", json::array({1, 2}), {0, 0, 0}},
        {"null", json(), {0, 0, 0}},
        {"cached sum saturates",
         json::parse(R"({"cache_read_input_tokens":18446744073709551615,"cache_creation_input_tokens":2})"),
         {0, 0, UINT64_MAX}},
    };
    for (const auto& c : cases) {
        const TokenUsage got = parse_token_usage(c.usage);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.input << "/" << got.output << "/" << got.cached;
    }
}
