// Reading the page's turn record: the choice words and how they fold, the custom mode pair,
// defaults, and the exact refusals of bad values.
#include "agent/run/agent_turn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

using namespace brind::agent;
using Json = nlohmann::json;

namespace {

// The two required keys plus `extra`.
Json turn_args(const std::string& extra) {
    Json args = Json::parse(R"({"sessionId":"s1","prompt":"hello"})");
    args.update(Json::parse(extra));
    return args;
}

AgentTurn read_ok(const Json& args) {
    auto turn = read_agent_turn(args);
    EXPECT_TRUE(turn.has_value()) << args.dump() << ": " << turn.error().message();
    return turn.value_or(AgentTurn{});
}

struct NormaliseCase {
    const char* extra;
    std::function<bool(const AgentTurn&)> holds;
    const char* what;
};

TEST(AgentTurn, NormalisesChoiceWordsAndCustomMode) {
    using RD = ReportLength;
    using CS = CitationStyle;
    const NormaliseCase cases[] = {
        {R"({"profile":"  ULTRA \t"})", [](auto& t) { return t.mode == AgentMode::ultra; }, "capitals and spaces"},
        {R"({"profile":"Chat"})", [](auto& t) { return t.mode == AgentMode::chat; }, "capital C"},
        {R"({"profile":"focused_edit"})", [](auto& t) { return t.mode == AgentMode::focused_edit; }, "underscore word"},
        {R"({"profile":"\u00a0motion\u3000"})", [](auto& t) { return t.mode == AgentMode::motion; },
         "Unicode white space"},
        {R"({"profile":"wizard"})", [](auto& t) { return t.mode == AgentMode::auto_; }, "word outside the table"},
        {R"({"profile":""})", [](auto& t) { return t.mode == AgentMode::auto_; }, "empty profile"},
        {R"({"profile":null})", [](auto& t) { return t.mode == AgentMode::auto_; }, "null profile"},
        {R"({})", [](auto& t) { return t.mode == AgentMode::auto_; }, "missing profile"},

        {R"({"profile":"chat","research":"long"})", [](auto& t) { return t.research == RD::long_; }, "chat long"},
        {R"({"profile":"chat","research":"short"})", [](auto& t) { return t.research == RD::short_; }, "chat short"},
        {R"({"profile":"chat","research":"Long"})", [](auto& t) { return !t.research; }, "depth is exact"},
        {R"({"profile":"chat","research":" long"})", [](auto& t) { return !t.research; }, "depth is not trimmed"},
        {R"({"profile":"plan","research":"long"})", [](auto& t) { return !t.research; }, "depth only on chat"},

        {R"({"citationStyle":" IEEE "})", [](auto& t) { return t.citation_style == CS::ieee; }, "ieee folded"},
        {R"({"citationStyle":"Chicago","profile":"build"})", [](auto& t) { return t.citation_style == CS::chicago; },
         "style in every mode"},
        {R"({"citationStyle":"harvard"})", [](auto& t) { return t.citation_style == CS::apa; }, "unknown style"},
        {R"({"citationStyle":"apa"})", [](auto& t) { return t.citation_style == CS::apa; }, "apa"},
        {R"({})", [](auto& t) { return t.citation_style == CS::apa; }, "missing style"},

        {R"({"customModeName":"Reviewer","customModeInstructions":"  review only \n"})",
         [](auto& t) {
             return t.custom_mode_name == "Reviewer" && t.custom_mode_instructions == "  review only \n";
         },
         "pair passes unchanged"},
        {R"({"customModeName":"Reviewer","customModeInstructions":" \t "})",
         [](auto& t) { return !t.custom_mode_name && !t.custom_mode_instructions; }, "blank instructions drop both"},
        {R"({"customModeName":"Reviewer"})", [](auto& t) { return !t.custom_mode_name; }, "name alone dropped"},
        {R"({"customModeInstructions":"do it"})", [](auto& t) { return !t.custom_mode_instructions; },
         "instructions alone dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.holds(read_ok(turn_args(c.extra)))) << c.extra;
    }
}

TEST(AgentTurn, PassesValuesOnAndFillsDefaults) {
    const AgentTurn bare = read_ok(turn_args(R"({"project":null,"unknownKey":[1,2]})"));
    EXPECT_EQ(bare.session_id, "s1");
    EXPECT_EQ(bare.prompt, "hello");
    EXPECT_TRUE(bare.history.empty());
    EXPECT_TRUE(bare.attachments.empty());
    EXPECT_FALSE(bare.project);
    EXPECT_FALSE(bare.provider || bare.model || bare.chat_effort || bare.chat_group);
    EXPECT_FALSE(bare.compact || bare.swarm || bare.remote || bare.scoped || bare.fast || bare.fusion ||
                 bare.chat_read_local || bare.ephemeral);

    const AgentTurn full = read_ok(Json::parse(R"({
        "sessionId":"  ","prompt":"","profile":"chat",
        "history":[{"role":"user","content":"hi"},["assistant","hello"]],
        "attachments":[{"path":"/tmp/a.png","name":"a.png","kind":"image","mime":"image/png","size":12,
                        "previewDataUrl":"data:x","extra":1},
                       ["/tmp/b.txt","b.txt","notes","text/plain",0]],
        "provider":"openai","model":"gpt-x","compact":true,"swarm":true,"remote":true,"scoped":true,
        "project":"/work/p","fast":true,"fusion":true,"chatReadLocal":true,"chatEffort":"high",
        "chatGroup":"g1","ephemeral":true})"));
    // Blank ids and prompts are the job's business, not the reader's.
    EXPECT_EQ(full.session_id, "  ");
    EXPECT_EQ(full.prompt, "");
    ASSERT_EQ(full.history.size(), 2u);
    EXPECT_EQ(full.history[1].role, "assistant");
    EXPECT_EQ(full.history[1].content, "hello");
    ASSERT_EQ(full.attachments.size(), 2u);
    EXPECT_EQ(full.attachments[0], (Attachment{"/tmp/a.png", "a.png", "image", "image/png", 12, "data:x"}));
    EXPECT_EQ(full.attachments[1], (Attachment{"/tmp/b.txt", "b.txt", "notes", "text/plain", 0, std::nullopt}));
    EXPECT_EQ(full.provider, "openai");
    EXPECT_EQ(full.model, "gpt-x");
    EXPECT_EQ(full.project, "/work/p");
    EXPECT_EQ(full.chat_effort, "high");
    EXPECT_EQ(full.chat_group, "g1");
    EXPECT_TRUE(full.compact && full.swarm && full.remote && full.scoped && full.fast && full.fusion &&
                full.chat_read_local && full.ephemeral);
    EXPECT_EQ(full.mode, AgentMode::chat);
}

TEST(AgentTurn, RefusesBadValuesWithTheReaderTexts) {
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {R"({"prompt":"p"})", "missing field `sessionId`"},
        {R"({"sessionId":"s"})", "missing field `prompt`"},
        {R"({"sessionId":7,"prompt":"p"})", "invalid type: integer `7`, expected a string"},
        {R"({"sessionId":"s","prompt":"p","fast":null})", "invalid type: null, expected a boolean"},
        {R"({"sessionId":"s","prompt":"p","swarm":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"sessionId":"s","prompt":"p","history":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"sessionId":"s","prompt":"p","history":null})", "invalid type: null, expected a sequence"},
        {R"({"sessionId":"s","prompt":"p","history":[{"content":"a"}]})", "missing field `role`"},
        {R"({"sessionId":"s","prompt":"p","attachments":{}})", "invalid type: map, expected a sequence"},
        {R"({"sessionId":"s","prompt":"p","provider":5})", "invalid type: integer `5`, expected a string"},
        // Of two faults, the earlier key of the record is reported, whatever the order sent.
        {R"({"fast":1,"sessionId":"s","prompt":"p","history":3})", "invalid type: integer `3`, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto turn = read_agent_turn(Json::parse(c.args));
        ASSERT_FALSE(turn.has_value()) << c.args;
        EXPECT_EQ(turn.error().message(), c.error) << c.args;
    }
}

TEST(AgentTurn, ReadsAttachmentsInBothFormsStrictly) {
    const struct {
        const char* value;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"path":"/a","name":"a","kind":"file","mime":"m","size":18446744073709551615})", nullptr},
        {R"({"path":"/a","name":"a","kind":"file","mime":"m","size":1,"previewDataUrl":null})", nullptr},
        {R"(["/a","a","file","m",1,null])", nullptr},
        {R"(["/a","a","file","m",1,"data:"])", nullptr},
        {R"({"path":"/a","name":"a","kind":"file","size":1})", "missing field `mime`"},
        {R"({"path":"/a","name":"a","kind":"file","mime":"m","size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"path":"/a","name":"a","kind":"file","mime":"m","size":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"path":"/a","name":"a","kind":"file","mime":"m","size":1,"previewDataUrl":3})",
         "invalid type: integer `3`, expected a string"},
        {R"(["/a","a","file","m"])", "invalid length 4, expected struct Attachment with 6 elements"},
        {R"([])", "invalid length 0, expected struct Attachment with 6 elements"},
        {R"(["/a","a","file","m",1,null,"more"])", "invalid length 7, expected fewer elements in array"},
        {R"(["/a",2,"file","m",1])", "invalid type: integer `2`, expected a string"},
        {R"("a.png")", "invalid type: string \"a.png\", expected struct Attachment"},
    };
    for (const auto& c : cases) {
        auto a = read_attachment(Json::parse(c.value));
        if (!c.error) {
            EXPECT_TRUE(a.has_value()) << c.value << ": " << a.error().message();
            continue;
        }
        ASSERT_FALSE(a.has_value()) << c.value;
        EXPECT_EQ(a.error().message(), c.error) << c.value;
    }
    auto big = read_attachment(Json::parse(R"(["/a","a","file","m",18446744073709551615])"));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size, 18446744073709551615ULL);

    // A bad attachment inside a turn fails the whole turn with its own text.
    auto turn = read_agent_turn(turn_args(R"({"attachments":[["/a","a","file","m",-2]]})"));
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(turn.error().message(), "invalid value: integer `-2`, expected u64");
}

}  // namespace
