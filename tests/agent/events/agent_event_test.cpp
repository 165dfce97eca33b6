// The wire text of every event kind, byte for byte: key order, null versus left-out keys,
// nested question records, numbers and string escapes.
#include "agent/events/agent_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using namespace brind::agent;
using E = AgentEvent;

namespace {

struct Case {
    const char* what;
    AgentEvent event;
    std::string expected;
};

AgentEvent ev(E::Body body) { return AgentEvent{.session_id = "s1", .body = std::move(body)}; }

}  // namespace

TEST(AgentEventJson, EveryKindIsWrittenInItsFixedOrder) {
    const Case cases[] = {
        {"assistant chunk, main agent", ev(E::AssistantChunk{"Hi", std::nullopt}),
         R"({"kind":"assistant_chunk","sessionId":"s1","text":"Hi","parentId":null})"},
        {"reasoning chunk in a subagent", ev(E::ReasoningChunk{"hm", "sub-1"}),
         R"({"kind":"reasoning_chunk","sessionId":"s1","text":"hm","parentId":"sub-1"})"},
        {"reasoning start", ev(E::ReasoningStart{}), R"({"kind":"reasoning_start","sessionId":"s1","parentId":null})"},
        {"tool call, arguments sorted whatever the model's order",
         ev(E::ToolCall{"c1", "read_file", nlohmann::json::parse(R"({"path":"a.txt","limit":5,"b":{"z":1,"a":2.5}})"), 1,
                        "sub-1"}),
         R"({"kind":"tool_call","sessionId":"s1","id":"c1","name":"read_file","arguments":{"b":{"a":2.5,"z":1},"limit":5,"path":"a.txt"},"depth":1,"parentId":"sub-1"})"},
        {"tool result, read_local unset", ev(E::ToolResult{"c1", true, "Read a.txt", std::nullopt, 0, std::nullopt, {}}),
         R"({"kind":"tool_result","sessionId":"s1","id":"c1","ok":true,"summary":"Read a.txt","detail":null,"depth":0,"parentId":null})"},
        {"tool result, read_local true", ev(E::ToolResult{"c1", false, "x", "long", 2, "p", true}),
         R"({"kind":"tool_result","sessionId":"s1","id":"c1","ok":false,"summary":"x","detail":"long","depth":2,"parentId":"p","readLocal":true})"},
        {"tool result, read_local false", ev(E::ToolResult{"c1", true, "x", std::nullopt, 0, std::nullopt, false}),
         R"({"kind":"tool_result","sessionId":"s1","id":"c1","ok":true,"summary":"x","detail":null,"depth":0,"parentId":null,"readLocal":false})"},
        {"subagent start", ev(E::SubagentStart{"sub-1", "scout", "look around", 1, std::nullopt}),
         R"({"kind":"subagent_start","sessionId":"s1","id":"sub-1","name":"scout","description":"look around","depth":1,"parentId":null})"},
        {"subagent end", ev(E::SubagentEnd{"sub-1", true, "done", 1, std::nullopt, 3, {"read_file", "grep"}}),
         R"({"kind":"subagent_end","sessionId":"s1","id":"sub-1","ok":true,"summary":"done","depth":1,"parentId":null,"toolCalls":3,"toolsUsed":["read_file","grep"]})"},
        {"subagent end, no tools", ev(E::SubagentEnd{"sub-2", false, "", 0, "p", 0, {}}),
         R"({"kind":"subagent_end","sessionId":"s1","id":"sub-2","ok":false,"summary":"","depth":0,"parentId":"p","toolCalls":0,"toolsUsed":[]})"},
        {"swarm without file lists", ev(E::Swarm{"g1", 2, 1, {"m1", "m2"}, {"b1", "b2"}, {}}),
         R"({"kind":"swarm","sessionId":"s1","id":"g1","total":2,"limit":1,"members":["m1","m2"],"briefs":["b1","b2"]})"},
        {"swarm with file lists in member order", ev(E::Swarm{"g1", 2, 2, {"m1", "m2"}, {"b1", "b2"}, {{"a.c", "b.c"}, {}}}),
         R"({"kind":"swarm","sessionId":"s1","id":"g1","total":2,"limit":2,"members":["m1","m2"],"briefs":["b1","b2"],"files":[["a.c","b.c"],[]]})"},
        {"console line", ev(E::ConsoleLine{"stderr", "warning: x"}),
         R"({"kind":"console_line","sessionId":"s1","stream":"stderr","line":"warning: x"})"},
        {"notice", ev(E::Notice{"Retrying"}), R"({"kind":"notice","sessionId":"s1","text":"Retrying"})"},
        {"stream discarded", ev(E::StreamDiscarded{std::nullopt, 12, 18446744073709551615ULL, true}),
         R"({"kind":"stream_discarded","sessionId":"s1","parentId":null,"textUnits":12,"reasoningUnits":18446744073709551615,"retrying":true})"},
        {"key rejected", ev(E::KeyRejected{"openai", "abc123", "bad key"}),
         R"({"kind":"key_rejected","sessionId":"s1","provider":"openai","keyTail":"abc123","detail":"bad key"})"},
        {"confirm", ev(E::Confirm{"confirm-x", "run_command", "Run tests", "", true, "npm test; rm -rf ~"}),
         R"({"kind":"confirm","sessionId":"s1","id":"confirm-x","tool":"run_command","title":"Run tests","target":"","remember":true,"full":"npm test; rm -rf ~"})"},
        {"context tokens", ev(E::ContextTokens{"m", 100, 10, 20, 70, 5}),
         R"({"kind":"context_tokens","sessionId":"s1","model":"m","tokens":100,"system":10,"tools":20,"messages":70,"output":5})"},
        {"call usage, speed unknown", ev(E::CallUsage{1, 2, 3, std::nullopt}),
         R"({"kind":"call_usage","sessionId":"s1","input":1,"cache":2,"output":3})"},
        {"call usage with speed", ev(E::CallUsage{1, 2, 3, 41.25}),
         R"({"kind":"call_usage","sessionId":"s1","input":1,"cache":2,"output":3,"tps":41.25})"},
        {"call usage, shortest double", ev(E::CallUsage{0, 0, 0, 0.1}),
         R"({"kind":"call_usage","sessionId":"s1","input":0,"cache":0,"output":0,"tps":0.1})"},
        {"call usage, speed not finite", ev(E::CallUsage{0, 0, 0, std::numeric_limits<double>::infinity()}),
         R"({"kind":"call_usage","sessionId":"s1","input":0,"cache":0,"output":0,"tps":null})"},
        {"call usage, speed NaN", ev(E::CallUsage{0, 0, 0, std::numeric_limits<double>::quiet_NaN()}),
         R"({"kind":"call_usage","sessionId":"s1","input":0,"cache":0,"output":0,"tps":null})"},
        {"compacted", ev(E::Compacted{4, "sum", 900, 80}),
         R"({"kind":"compacted","sessionId":"s1","dropped":4,"summary":"sum","inputTokens":900,"outputTokens":80})"},
        {"reconnecting", ev(E::Reconnecting{2, 4000, "rate limited"}),
         R"({"kind":"reconnecting","sessionId":"s1","attempt":2,"waitMs":4000,"reason":"rate limited"})"},
        {"steered", ev(E::Steered{"st1", "also x"}), R"({"kind":"steered","sessionId":"s1","id":"st1","text":"also x"})"},
        {"steer returned", ev(E::SteerReturned{"st1"}), R"({"kind":"steer_returned","sessionId":"s1","id":"st1"})"},
        {"completed", ev(E::Completed{"All done", true}),
         R"({"kind":"completed","sessionId":"s1","summary":"All done","partial":true})"},
        {"cancelled", ev(E::Cancelled{0}), R"({"kind":"cancelled","sessionId":"s1","iteration":0})"},
        {"error", ev(E::Error{"No key", "no_key"}),
         R"({"kind":"error","sessionId":"s1","message":"No key","code":"no_key"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.expected) << c.what;
}

TEST(AgentEventJson, AskWritesNestedQuestionRecords) {
    AskQuestion free_text{.header = std::nullopt, .question = "Name?", .why = std::nullopt, .options = {}};
    AskQuestion choice{
        .header = "Style",
        .question = "Which look?",
        .why = "to match",
        .options =
            {
                {"Warm", std::nullopt, true, AskPreview{AskPreviewColors{{"#f00", "#fa0"}}}},
                {"Code", "as code", false, AskPreview{AskPreviewCode{"let x = 1;"}}},
                {"Pic", std::nullopt, false, AskPreview{AskPreviewImage{"data:image/png;base64,AA=="}}},
                {"Plain", std::nullopt, false, std::nullopt},
            },
        .multi_select = true,
    };
    const auto main_ask = ev(E::Ask{"ask-1", {free_text}, "default", std::nullopt, "personal"});
    EXPECT_EQ(to_json_text(main_ask),
              R"({"kind":"ask","sessionId":"s1","id":"ask-1","questions":[{"header":null,"question":"Name?","why":null,"options":[],"multiSelect":false}],"mode":"default","origin":null,"rememberScope":"personal"})");

    const auto sub_ask = ev(E::Ask{"ask-2", {choice, free_text}, "plan", "scout", "project"});
    EXPECT_EQ(to_json_text(sub_ask),
              R"({"kind":"ask","sessionId":"s1","id":"ask-2","questions":[)"
              R"({"header":"Style","question":"Which look?","why":"to match","options":[)"
              R"({"label":"Warm","description":null,"recommended":true,"preview":{"kind":"colors","colors":["#f00","#fa0"]}},)"
              R"({"label":"Code","description":"as code","recommended":false,"preview":{"kind":"code","text":"let x = 1;"}},)"
              R"({"label":"Pic","description":null,"recommended":false,"preview":{"kind":"image","src":"data:image/png;base64,AA=="}},)"
              R"({"label":"Plain","description":null,"recommended":false}],"multiSelect":true},)"
              R"({"header":null,"question":"Name?","why":null,"options":[],"multiSelect":false}],)"
              R"("mode":"plan","origin":"scout","rememberScope":"project"})");
}

TEST(AgentEventJson, StringsAreEscapedAndReadBackUnchanged) {
    struct Text {
        std::string in, written;
        bool reads_back = true;  // false where the writer had to replace broken bytes
    };
    const Text texts[] = {
        {"say \"hi\" \\ /", R"(say \"hi\" \\ /)"},
        {"a\nb\tc\rd\be\ff", R"(a\nb\tc\rd\be\ff)"},
        {std::string("nul\x00" "x\x1f", 6), R"(nul\u0000x\u001f)"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"},
        // A broken sequence becomes one replacement character; the event still goes out.
        {"bad \xC3( end", "bad \xEF\xBF\xBD( end", false},
    };
    for (const auto& t : texts) {
        const std::string out = to_json_text(ev(E::Notice{t.in}));
        EXPECT_EQ(out, R"({"kind":"notice","sessionId":"s1","text":")" + t.written + "\"}") << t.written;
        auto back = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << out;
        if (t.reads_back) {
            EXPECT_EQ(back["text"], t.in);
        }
    }
    // The session id is escaped like any other text.
    EXPECT_EQ(to_json_text(AgentEvent{.session_id = "a\"b", .body = E::SteerReturned{"x"}}),
              R"({"kind":"steer_returned","sessionId":"a\"b","id":"x"})");
}
