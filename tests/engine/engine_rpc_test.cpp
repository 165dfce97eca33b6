// The engine's RPC formats: dialog answers, dialog requests as the page sees them, and the
// answer text of the end-of-run event.

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/engine_agent.hpp"
#include "engine/engine_rpc.hpp"
#include "platform/process.hpp"

namespace brind::engine {
namespace {

using nlohmann::json;

TEST(EngineRpc, DialogAnswers) {
    struct Case {
        agent::UiDialogAnswer answer;
        json key;  // the one answer key
    };
    const std::vector<Case> cases = {
        {{std::nullopt, false, std::nullopt}, {{"confirmed", false}}},
        {{"v", std::nullopt, true}, {{"cancelled", true}}},
        {{}, {{"cancelled", true}}},
        {{"v", std::nullopt, false}, {{"value", "v"}}},
        {{"v", true, std::nullopt}, {{"confirmed", true}}},
        {{"", std::nullopt, std::nullopt}, {{"value", ""}}},
    };
    for (const auto& c : cases) {
        json expected = {{"type", "extension_ui_response"}, {"id", "e1"}};
        expected.update(c.key);
        EXPECT_EQ(build_engine_ui_response("e1", c.answer), expected) << c.key.dump();
    }
}

TEST(EngineRpc, RequestsAsThePageSeesThem) {
    struct Case {
        json timeout;
        json shown;
    };
    for (const Case& c : {Case{5000, 5000}, Case{0, 0}, Case{-1, nullptr}, Case{2.5, nullptr}, Case{"5000", nullptr}}) {
        const auto r = parse_engine_ui_request({{"id", "x"}, {"method", "confirm"}, {"timeout", c.timeout}});
        EXPECT_EQ(engine_ui_payload(r, "dialog-1", std::nullopt)["timeoutMs"], c.shown) << c.timeout.dump();
    }
    const auto r = parse_engine_ui_request({{"id", 7},
                                            {"method", "select"},
                                            {"title", "Ask Ollama"},
                                            {"message", 3},
                                            {"options", "a"},
                                            {"placeholder", "p"},
                                            {"prefill", "ollama"}});
    const json payload = engine_ui_payload(r, "dialog-1", "  s1 ");
    EXPECT_EQ(payload["id"], "dialog-1");
    EXPECT_EQ(payload["method"], "select");
    EXPECT_TRUE(payload["message"].is_null());
    EXPECT_TRUE(payload["options"].is_null());
    EXPECT_EQ(payload["placeholder"], "p");
    EXPECT_EQ(payload["title"].get<std::string>().find("Ollama"), std::string::npos);
    EXPECT_EQ(payload["prefill"], "BRINDLEMARSH");
    EXPECT_EQ(payload["sessionId"], "s1");
    EXPECT_FALSE(engine_ui_payload(r, "d", "   ").contains("sessionId"));
    EXPECT_EQ(r.id, "");
}

TEST(EngineRpc, AgentEndAnswer) {
    const json event = {{"type", "agent_end"},
                        {"messages", json::array({
                                         {{"role", "user"}, {"content", "ignored"}},
                                         {{"role", "assistant"},
                                          {"content", json::array({{{"type", "text"}, {"text", "A"}},
                                                                   {{"type", "toolCall"}},
                                                                   {{"type", "text"}, {"text", "B"}}})}},
                                         {{"role", "assistant"}, {"content", "  "}},
                                         {{"role", "assistant"}, {"content", "C"}},
                                         "not an object",
                                     })}};
    EXPECT_EQ(agent_end_answer(event), "A\nB\n\nC");
    EXPECT_EQ(agent_end_answer({{"type", "agent_end"}, {"messages", "x"}}), "");
}

TEST(EngineRpc, WritesOneCompactLine) {
    process::ignore_sigpipe();  // as the program does at start
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(send_engine_rpc(fds[1], {{"type", "prompt"}, {"message", "a b\nc"}}));
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "{\"message\":\"a b\\nc\",\"type\":\"prompt\"}\n");
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto closed = send_engine_rpc(fds[1], json::object());
    ::close(fds[1]);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "writing to the engine");
}

TEST(EngineRpc, ActivityNotes) {
    struct Case {
        const char* tool;
        json input;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"Read_File", {{"path", "a.txt\r\nmore"}}, "\U0001F4D6 Reading a.txt"},
        {"read", {{"path", 3}}, "\U0001F4D6 Reading"},
        {"grep", {{"query", "q"}, {"pattern", "p"}}, "\U0001F50D Searching the project p"},
        {"LS", {{"path", "  "}}, "\U0001F4C2 Listing"},
        {"unknown", nullptr, "\U0001F527 Working"},
        {"web_search", {{"query", std::string(97, 'q')}}, "\U0001F50D Searching the web " + std::string(96, 'q') + "\u2026"},
        {"task", {{"description", std::string(96, 'd')}}, "\U0001F680 Delegating to a subagent " + std::string(96, 'd')},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_activity_note(c.tool, c.input), c.note) << c.tool;
}

}  // namespace
}  // namespace brind::engine
