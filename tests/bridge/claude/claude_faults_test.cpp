// Faults of the child's output, from a recorded turn of the real program edited by hand
// (tests/bridge/fixtures/recordings) and played back by a child of its own, read the way a
// session reads it: the capped line reader, the driver under its lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/claude/claude_driver.hpp"
#include "bridge/claude_line_pump.hpp"

namespace brind::bridge::claude_faults_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path k_recordings = fs::path(BRIND_BRIDGE_FIXTURES) / "recordings";

// The driver, a playback child of `recording`, the pump, and the prompt sent.
struct Playback {
    explicit Playback(const char* recording) {
        pump = std::make_unique<rig::LinePump>(driver, rig::spawn_playback((k_recordings / recording).string()));
        driver.open("/w", std::nullopt, Mode::ask, {});
        for (const auto& line : pump->with_driver([](ProtocolDriver& d) { return d.prompt("Say hello.", {}); }))
            pump->send(line);
    }
    bool turn_done() {
        return pump->wait_for([](const DriverOutputs& o) { return rig::count_turn_done(o) >= 1; });
    }
    template <class Body>
    std::vector<Body> events() {
        return rig::event_bodies<Body>(pump->outputs());
    }

    ClaudeDriver driver{"chat-1", true};
    std::unique_ptr<rig::LinePump> pump;
};

TEST(ClaudeFaults, RecordedTurnPlaysBack) {
    Playback play("claude_turn.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    const auto done = play.events<agent::AgentEvent::Completed>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].summary, "Hello from the scripted model, streamed in pieces.");
    std::string streamed;
    for (const auto& c : play.events<agent::AgentEvent::AssistantChunk>()) streamed += c.text;
    EXPECT_EQ(streamed, done[0].summary);
}

// The recorded turn with a tool call: the program asks, reads the answer, and carries on.
TEST(ClaudeFaults, RecordedToolTurnPlaysBack) {
    Playback play("claude_tool_turn.tap.jsonl");
    ASSERT_TRUE(play.pump->wait_for([](const DriverOutputs& o) {
        for (const auto& x : o)
            if (std::holds_alternative<PermissionRequest>(x)) return true;
        return false;
    }));
    const auto calls = play.events<agent::AgentEvent::ToolCall>();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "Bash");
    PermissionRequest asked;
    for (const auto& o : play.pump->outputs())
        if (const auto* p = std::get_if<PermissionRequest>(&o)) asked = *p;
    EXPECT_EQ(asked.input, calls[0].arguments);
    play.pump->send(play.pump->with_driver([&](ProtocolDriver& d) { return d.answer(asked.request_id, false, asked.input); }));
    ASSERT_TRUE(play.turn_done());
    const auto results = play.events<agent::AgentEvent::ToolResult>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].summary, k_claude_denied);
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().at(0).summary, "Understood, I left it.");
}

// The result line arrives one byte a write, its multi-byte characters split between writes.
TEST(ClaudeFaults, ResultLineOneByteAtATime) {
    Playback play("claude_fault_bytewise.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    const auto done = play.events<agent::AgentEvent::Completed>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].summary, "Grüße — 你好 🙂 done");
}

// A 20 MB tool-result line before the result: the reader keeps at most its cap of it, the
// cut line reads as nothing, and the turn still ends.
TEST(ClaudeFaults, TwentyMegabyteLineBeforeTheResult) {
    Playback play("claude_fault_huge_line.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_LE(play.pump->longest_line(), process::k_json_line_cap);
    EXPECT_GE(play.pump->longest_line(), process::k_json_line_cap - 1);
    EXPECT_TRUE(play.events<agent::AgentEvent::ToolResult>().empty());
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().size(), 1u);
}

// The child exits between the prompt and the result: its output ends, and no turn end came.
TEST(ClaudeFaults, ChildExitsBetweenPromptAndResult) {
    Playback play("claude_fault_exit_mid_turn.tap.jsonl");
    ASSERT_TRUE(play.pump->wait_ended());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 0u);
    EXPECT_FALSE(play.events<agent::AgentEvent::AssistantChunk>().empty());
}

// An answer to an id the driver never sent gives nothing, and the turn goes on.
TEST(ClaudeFaults, ControlResponseForAnUnknownId) {
    Playback play("claude_fault_unknown_response.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    for (const auto& o : play.pump->outputs()) {
        EXPECT_FALSE(std::holds_alternative<Acknowledged>(o));
        EXPECT_FALSE(std::holds_alternative<ModelList>(o));
    }
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().size(), 1u);
}

// A permission request with no tool name and no input is put to the user; nothing says yes
// for them, and the program waits until the answer is written.
TEST(ClaudeFaults, BarePermissionRequestIsAsked) {
    Playback play("claude_fault_bare_permission.tap.jsonl");
    ASSERT_TRUE(play.pump->wait_for([](const DriverOutputs& o) {
        for (const auto& x : o)
            if (std::holds_alternative<PermissionRequest>(x)) return true;
        return false;
    }));
    PermissionRequest asked;
    for (const auto& o : play.pump->outputs()) {
        if (const auto* p = std::get_if<PermissionRequest>(&o)) asked = *p;
        EXPECT_FALSE(std::holds_alternative<Send>(o));
    }
    EXPECT_EQ(asked.request_id, "bare-1");
    EXPECT_EQ(asked.tool, "tool");
    EXPECT_TRUE(asked.input.is_null());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 0u);
    const json no = play.pump->with_driver([&](ProtocolDriver& d) { return d.answer(asked.request_id, false, asked.input); });
    EXPECT_EQ(no["response"]["response"]["behavior"], "deny");
    play.pump->send(no);
    EXPECT_TRUE(play.turn_done());
}

}  // namespace
}  // namespace brind::bridge::claude_faults_tests
