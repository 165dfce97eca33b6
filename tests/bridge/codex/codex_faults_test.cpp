// Faults of the app server's output, from a recorded turn of the real program edited by hand
// (tests/bridge/fixtures/recordings) and played back by a child of its own, read the way a
// session reads it: the capped line reader, the driver under its lock, its lines written back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/codex/codex_driver.hpp"
#include "bridge/claude_line_pump.hpp"

namespace brind::bridge::codex_faults_tests {
namespace {

namespace fs = std::filesystem;

const fs::path k_codex_recordings = fs::path(BRIND_BRIDGE_FIXTURES) / "recordings";

// The driver, a playback child of `recording`, the pump; the opening is written, and once the
// thread is open, the prompt.
struct CodexPlayback {
    explicit CodexPlayback(const char* recording) {
        pump = std::make_unique<rig::LinePump>(driver, rig::spawn_playback((k_codex_recordings / recording).string()));
        const SetupBatch opening = pump->with_driver([](ProtocolDriver& d) { return d.open("/w", std::nullopt, Mode::ask, {}); });
        for (const auto& line : opening.messages) pump->send(line);
        opened = pump->wait_for([&](const DriverOutputs& o) { return acknowledgements(o) >= 1; });
        for (const auto& line : pump->with_driver([](ProtocolDriver& d) { return d.prompt("Say hello.", {}); }))
            pump->send(line);
    }
    static std::size_t acknowledgements(const DriverOutputs& outputs) {
        std::size_t n = 0;
        for (const auto& o : outputs) n += std::holds_alternative<Acknowledged>(o);
        return n;
    }
    bool turn_done() {
        return pump->wait_for([](const DriverOutputs& o) { return rig::count_turn_done(o) >= 1; });
    }
    template <class Body>
    std::vector<Body> events() {
        return rig::event_bodies<Body>(pump->outputs());
    }
    std::string streamed() {
        std::string text;
        for (const auto& c : events<agent::AgentEvent::AssistantChunk>()) text += c.text;
        return text;
    }

    CodexDriver driver{"chat-1", {"app-server"}};
    std::unique_ptr<rig::LinePump> pump;
    bool opened = false;
};

TEST(CodexFaults, RecordedTurnPlaysBack) {
    CodexPlayback play("codex_turn.tap.jsonl");
    ASSERT_TRUE(play.opened);
    ASSERT_TRUE(play.turn_done());
    const auto done = play.events<agent::AgentEvent::Completed>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].summary, "Hello from the scripted model, streamed in pieces.");
    EXPECT_EQ(play.streamed(), done[0].summary);
    EXPECT_EQ(play.events<agent::AgentEvent::CallUsage>().size(), 1u);
}

// The delta line arrives one byte a write, its multi-byte characters split between writes.
TEST(CodexFaults, DeltaLineOneByteAtATime) {
    CodexPlayback play("codex_fault_bytewise.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_EQ(play.streamed(), "Grüße — 你好 🙂 done");
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().at(0).summary, "Grüße — 你好 🙂 done");
}

// A 20 MB command output before turn/completed: the reader keeps at most its cap of the line,
// the cut line reads as nothing, and the turn still ends.
TEST(CodexFaults, TwentyMegabyteOutputBeforeTheTurnEnds) {
    CodexPlayback play("codex_fault_huge_line.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_LE(play.pump->longest_line(), process::k_json_line_cap);
    EXPECT_GE(play.pump->longest_line(), process::k_json_line_cap - 1);
    EXPECT_TRUE(play.events<agent::AgentEvent::ToolResult>().empty());
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().size(), 1u);
}

// The child exits between turn/start and its response: its output ends, and no turn end came.
TEST(CodexFaults, ChildExitsBetweenTurnStartAndItsResponse) {
    CodexPlayback play("codex_fault_exit_mid_turn.tap.jsonl");
    ASSERT_TRUE(play.opened);
    ASSERT_TRUE(play.pump->wait_ended());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 0u);
    EXPECT_TRUE(play.events<agent::AgentEvent::AssistantChunk>().empty());
}

// The thread result and the turn/start result each arrive twice: the second of each changes
// nothing, and the marker is passed once.
TEST(CodexFaults, SecondResponseForOneId) {
    CodexPlayback play("codex_fault_second_response.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_EQ(CodexPlayback::acknowledgements(play.pump->outputs()), 1u);
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().size(), 1u);
    EXPECT_EQ(play.streamed(), "Hello from the scripted model, streamed in pieces.");
    for (const auto& o : play.pump->outputs()) EXPECT_FALSE(std::holds_alternative<Fatal>(o));
}

// A failed turn/completed for another turn id before the real one: passed over; the turn ends
// once, as completed.
TEST(CodexFaults, TurnCompletedForAnotherTurn) {
    CodexPlayback play("codex_fault_other_turn.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    ASSERT_TRUE(play.pump->wait_ended());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 1u);
    EXPECT_TRUE(play.events<agent::AgentEvent::Error>().empty());
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().at(0).summary,
              "Hello from the scripted model, streamed in pieces.");
}

}  // namespace
}  // namespace brind::bridge::codex_faults_tests
