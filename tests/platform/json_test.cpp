#include "platform/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace brind {

namespace {

struct ParseError {
    const char* text;
    const char* error;
};

const ParseError k_refused[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"abc", "expected value at line 1 column 1"},
    {"{\"x\":1,\"x\":2}", "duplicate field `x` at line 1 column 10"},
    {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate field `b` at line 1 column 15"},
    {"[{\"k\":1},{\"k\":1,\"k\":2}]", "duplicate field `k` at line 1 column 19"},
    {"{\"x\":1}\n{\"x\":1,\n\"x\":2}", "trailing characters at line 2 column 1"},
    {"{\"x\":1,\n\"x\":2}", "duplicate field `x` at line 2 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{} x", "trailing characters at line 1 column 4"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\\q\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
};

TEST(JsonParseStrict, RefusesWithPositionedTexts) {
    for (const auto& c : k_refused) {
        auto r = json::parse_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
        auto o = json::parse_strict_ordered(c.text);
        ASSERT_FALSE(o.has_value()) << c.text;
        EXPECT_EQ(o.error().message(), c.error) << c.text;
    }
}

TEST(JsonParseStrict, RefusesNestingBeyondTheLimitWithoutCrashing) {
    std::string deep(100000, '[');
    auto r = json::parse_strict(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse_strict(ok));
}

TEST(JsonParseStrict, KeepsNumberKindsAndValues) {
    auto v = json::parse_strict(
        " \n\t{\"u\":5,\"n\":-5,\"f\":2.0,\"e\":1e2,\"big\":18446744073709551615,"
        "\"huge\":18446744073709551616,\"min\":-9223372036854775808,\"tiny\":1e-400,"
        "\"s\":\"a\\\"\\u00e9\\ud83d\\ude00/\\n\",\"raw\":\"h\xc3\xa9\",\"l\":[true,false,null]}\r\n ");
    ASSERT_TRUE(v) << v.error().message();
    const nlohmann::json& j = *v;
    EXPECT_TRUE(j["u"].is_number_unsigned());
    EXPECT_TRUE(j["n"].is_number_integer());
    EXPECT_EQ(j["n"].get<std::int64_t>(), -5);
    EXPECT_TRUE(j["f"].is_number_float());
    EXPECT_TRUE(j["e"].is_number_float());
    EXPECT_EQ(j["e"].get<double>(), 100.0);
    EXPECT_TRUE(j["big"].is_number_unsigned());
    EXPECT_EQ(j["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(j["huge"].is_number_float());
    EXPECT_EQ(j["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(j["tiny"].get<double>(), 0.0);
    EXPECT_EQ(j["s"].get<std::string>(), "a\"\xc3\xa9\xf0\x9f\x98\x80/\n");
    EXPECT_EQ(j["raw"].get<std::string>(), "h\xc3\xa9");
    EXPECT_EQ(j["l"], nlohmann::json::parse("[true,false,null]"));
}

TEST(JsonParseStrict, OrderedKeepsWrittenOrder) {
    auto v = json::parse_strict_ordered("{\"b\":1,\"a\":{\"z\":1,\"y\":2}}");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_compact(*v), "{\"b\":1,\"a\":{\"z\":1,\"y\":2}}");
    auto m = json::parse_strict("{\"b\":1,\"a\":{\"z\":1,\"y\":2}}");
    ASSERT_TRUE(m);
    EXPECT_EQ(json::to_compact(*m), "{\"a\":{\"y\":2,\"z\":1},\"b\":1}");
}

TEST(JsonLexer, SkipValueRefusesWhatTheParserRefusesWithItsText) {
    for (const auto& c : k_refused) {
        SCOPED_TRACE(c.text);
        auto skipped = json::skip_value(c.text, 0);
        if (std::string_view(c.error).starts_with("trailing characters")) {
            EXPECT_TRUE(skipped) << skipped.error().message();  // a whole value comes first
            continue;
        }
        ASSERT_FALSE(skipped);
        EXPECT_EQ(skipped.error().message(), c.error);
    }
    // From the middle of a text: white space before the value, the offset just past it.
    const std::string text = R"([1, {"a":[true,"x\"y",-2.5e3]} ,2])";
    auto end = json::skip_value(text, 3);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(text.substr(*end), " ,2]");
    // The arrays and objects said to hold the value count towards the nesting limit.
    EXPECT_TRUE(json::skip_value("[]", 0, 126));
    auto deep = json::skip_value("[]", 0, 127);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 1");
}

TEST(JsonLexer, StringsAreViewsOfTheTextUnlessEscaped) {
    const std::string text = "\"plain h\xC3\xA9\",\"a\\nb\\u00e9\\ud83d\\ude00\"";
    std::string buffer;
    std::size_t at = 0;
    auto plain = json::lex_string(text, at, buffer);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "plain h\xC3\xA9");
    EXPECT_EQ(plain->data(), text.data() + 1);
    EXPECT_EQ(text[at], ',');
    ++at;
    auto escaped = json::lex_string(text, at, buffer);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(*escaped, "a\nb\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(escaped->data(), buffer.data());
    EXPECT_EQ(at, text.size());
}

// The plain run is found many bytes at a time: every stop byte must be found at every place
// within and across those blocks, the first of two stops wins, and bytes just above or below
// a stop do not stop it.
TEST(JsonLexer, PlainStringEndFindsTheFirstStopAtEveryOffset) {
    const std::string stops = std::string("\"\\\x1F\x80\xFF\xC3", 6) + std::string(1, '\0');
    std::string plain;
    for (int i = 0; i < 70; ++i) plain += static_cast<char>(0x20 + (i * 7) % 0x5F);  // printable, no stop
    for (char& c : plain)
        if (c == '"' || c == '\\') c = '!';
    plain[5] = 0x7F;  // just below the non-ASCII range
    plain[6] = 0x20;  // the lowest plain byte
    plain[7] = 0x5D;  // the byte after the backslash
    EXPECT_EQ(json::plain_string_end(plain, 0), plain.size());
    for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
        for (const char stop : stops) {
            for (std::size_t at = from; at < plain.size(); ++at) {
                std::string text = plain;
                text[at] = stop;
                if (at + 9 < text.size()) text[at + 9] = '"';  // a later stop must not win
                ASSERT_EQ(json::plain_string_end(text, from), at)
                    << "stop 0x" << std::hex << (static_cast<unsigned>(stop) & 0xFF) << std::dec << " at " << at << " from " << from;
            }
        }
    }
}

TEST(JsonLexer, NumbersAndLiteralsKeepTheParsersKindsAndStopAfterTheToken) {
    struct Case {
        const char* text;
        json::Number value;
        std::size_t end;
    };
    const Case cases[] = {
        {"0,", std::uint64_t{0}, 1},
        {"-0]", std::int64_t{0}, 2},
        {"-12 ", std::int64_t{-12}, 3},
        {"18446744073709551615}", std::uint64_t{18446744073709551615ULL}, 20},
        {"18446744073709551616", 18446744073709551616.0, 20},
        {"-9223372036854775809", -9223372036854775809.0, 20},
        {"2.50,", 2.5, 4},
        {"1E+2", 100.0, 4},
        {"1e-400", 0.0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t at = 0;
        auto number = json::lex_number(c.text, at);
        ASSERT_TRUE(number) << number.error().what;
        EXPECT_EQ(*number, c.value);
        EXPECT_EQ(at, c.end);
    }
    std::size_t at = 1;
    EXPECT_TRUE(json::lex_literal("[null]", at, "null"));
    EXPECT_EQ(at, 5u);
    at = 0;
    auto wrong = json::lex_literal("nul", at, "null");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().what, "EOF while parsing a value");
    EXPECT_EQ(wrong.error().at, 3u);
}

TEST(JsonFormat, FloatsReadLikeTheMessagesShowThem) {
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},       {2.0, "2.0"},          {-2.0, "-2.0"},   {0.0, "0.0"},
        {-0.0, "-0.0"},     {1e300, "1e300"},      {1e-7, "1e-7"},   {1.5e-7, "1.5e-7"},
        {0.1, "0.1"},       {0.0001, "0.0001"},    {123.456, "123.456"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.2345e20, "1.2345e20"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(json::format_float(v), text) << text;
}

TEST(JsonReaders, MismatchTexts) {
    struct Case {
        const char* input;
        const char* reader;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"\"abc\"", "bool", "invalid type: string \"abc\", expected a boolean"},
        {"\"a\\\"b\"", "u16", "invalid type: string \"a\\\"b\", expected u16"},
        {"5", "string", "invalid type: integer `5`, expected a string"},
        {"-5", "string", "invalid type: integer `-5`, expected a string"},
        {"1.5", "string", "invalid type: floating point `1.5`, expected a string"},
        {"true", "string", "invalid type: boolean `true`, expected a string"},
        {"null", "string", "invalid type: null, expected a string"},
        {"[]", "string", "invalid type: sequence, expected a string"},
        {"{}", "string", "invalid type: map, expected a string"},
        {"2.0", "u16", "invalid type: floating point `2.0`, expected u16"},
        {"-1", "u16", "invalid value: integer `-1`, expected u16"},
        {"70000", "u16", "invalid value: integer `70000`, expected u16"},
        {"65535", "u16", nullptr},
        {"256", "u8", "invalid value: integer `256`, expected u8"},
        {"255", "u8", nullptr},
        {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
        {"4294967295", "u32", nullptr},
        {"-1", "u64", "invalid value: integer `-1`, expected u64"},
        {"18446744073709551615", "u64", nullptr},
        {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
        {"-9223372036854775808", "i64", nullptr},
        {"1.0", "i64", "invalid type: floating point `1.0`, expected i64"},
        {"3", "f64", nullptr},
        {"\"3\"", "f64", "invalid type: string \"3\", expected f64"},
        {"[\"a\",1]", "list", "invalid type: integer `1`, expected a string"},
        {"\"a\"", "list", "invalid type: string \"a\", expected a sequence"},
        {"[\"a\",\"b\"]", "list", nullptr},
        {"[]", "record", "invalid type: sequence, expected struct ProjectPrefs"},
        {"{}", "record", nullptr},
        {"1", "map", "invalid type: integer `1`, expected a map"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.input);
        ASSERT_TRUE(value) << c.input;
        std::string r = c.reader;
        Error err;
        bool ok = true;
        auto take = [&](const auto& res) {
            ok = res.has_value();
            if (!ok) err = res.error();
        };
        if (r == "string") take(json::read_string(*value));
        else if (r == "bool") take(json::read_bool(*value));
        else if (r == "u8") take(json::read_u8(*value));
        else if (r == "u16") take(json::read_u16(*value));
        else if (r == "u32") take(json::read_u32(*value));
        else if (r == "u64") take(json::read_u64(*value));
        else if (r == "i64") take(json::read_i64(*value));
        else if (r == "f64") take(json::read_f64(*value));
        else if (r == "list") take(json::read_string_list(*value));
        else if (r == "record") take(json::read_object(*value, "ProjectPrefs"));
        else if (r == "map") take(json::read_map(*value));
        else FAIL() << r;
        if (c.error) {
            EXPECT_FALSE(ok) << c.input << " as " << r;
            EXPECT_EQ(err.message(), c.error) << c.input << " as " << r;
        } else {
            EXPECT_TRUE(ok) << c.input << " as " << r << ": " << err.message();
        }
    }
    // Values built in code (signed integers) read the same as parsed ones.
    EXPECT_EQ(*json::read_u16(nlohmann::json(int{7})), 7);
    EXPECT_EQ(json::read_u16(nlohmann::json(int{-7})).error().message(),
              "invalid value: integer `-7`, expected u16");
}

TEST(JsonRecordReader, RequiredDefaultedAndOptionalMembers) {
    auto value = json::parse_strict(R"({"verify":true,"testCommand":null,"extra":1,"protected":["a"]})");
    ASSERT_TRUE(value);
    auto rec = json::RecordReader::open(*value, "ProjectPrefs");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->or_default("verify", json::read_bool, false).value(), true);
    EXPECT_EQ(rec->or_default("absent", json::read_bool, true).value(), true);
    EXPECT_EQ(rec->optional("testCommand", json::read_string).value(), std::nullopt);
    EXPECT_EQ(rec->optional("absent", json::read_string).value(), std::nullopt);
    EXPECT_EQ(rec->required("protected", json::read_string_list).value(), std::vector<std::string>{"a"});
    EXPECT_EQ(rec->required("path", json::read_string).error().message(), "missing field `path`");
    EXPECT_EQ(rec->or_default("testCommand", json::read_bool, false).error().message(),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(rec->optional("extra", json::read_string).error().message(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(json::RecordReader::open(nlohmann::json("x"), "ProjectPrefs").error().message(),
              "invalid type: string \"x\", expected struct ProjectPrefs");
}

TEST(JsonOutput, CompactPrettyAndInvalidUtf8) {
    nlohmann::json m = {{"b", 1}, {"a", {1, 2.5}}, {"B", "é"}};
    EXPECT_EQ(json::to_compact(m), "{\"B\":\"é\",\"a\":[1,2.5],\"b\":1}");
    EXPECT_EQ(json::to_pretty(m), "{\n  \"B\": \"é\",\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": 1\n}");
    nlohmann::ordered_json o;
    o["zeta"] = 1;
    o["alpha"] = nullptr;
    EXPECT_EQ(json::to_compact(o), "{\"zeta\":1,\"alpha\":null}");
    EXPECT_EQ(json::to_pretty(o), "{\n  \"zeta\": 1,\n  \"alpha\": null\n}");
    nlohmann::json bad = std::string("a\xff" "b");
    EXPECT_EQ(json::to_compact(bad), "\"a\xef\xbf\xbd" "b\"");
    EXPECT_EQ(json::describe_found(bad), "string \"a\xef\xbf\xbd" "b\"");
}

}  // namespace

}  // namespace brind
