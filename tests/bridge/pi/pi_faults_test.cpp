// Faults of pi's output, from a recorded turn of the real program edited by hand
// (tests/bridge/fixtures/recordings) and played back by a child of its own, read the way a
// session reads it: the capped line reader, the driver under its lock, its lines written back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/pi/pi_driver.hpp"
#include "bridge/claude_line_pump.hpp"

namespace brind::bridge::pi_faults_tests {
namespace {

namespace fs = std::filesystem;

const fs::path k_pi_recordings = fs::path(BRIND_BRIDGE_FIXTURES) / "recordings";

// The driver, a playback child of `recording`, the pump; get_state is written, and once it
// is acknowledged, the prompt. The recordings answer the ids "bm-1" and "bm-2".
struct PiPlayback {
    explicit PiPlayback(const char* recording) {
        bridge_id_counter().reset_for_tests();
        pump = std::make_unique<rig::LinePump>(driver, rig::spawn_playback((k_pi_recordings / recording).string()));
        const SetupBatch opening = pump->with_driver([](ProtocolDriver& d) { return d.open("/w", std::nullopt, Mode::full, {}); });
        for (const auto& line : opening.messages) pump->send(line);
        opened = pump->wait_for([](const DriverOutputs& o) {
            for (const auto& out : o)
                if (std::holds_alternative<Acknowledged>(out)) return true;
            return false;
        });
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
    std::string streamed() {
        std::string text;
        for (const auto& c : events<agent::AgentEvent::AssistantChunk>()) text += c.text;
        return text;
    }

    PiDriver driver{{"--mode", "rpc"}, "chat-1"};
    std::unique_ptr<rig::LinePump> pump;
    bool opened = false;
};

TEST(PiFaults, RecordedTurnPlaysBack) {
    PiPlayback play("pi_turn.tap.jsonl");
    ASSERT_TRUE(play.opened);
    ASSERT_TRUE(play.turn_done());
    const auto done = play.events<agent::AgentEvent::Completed>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].summary, "Hello from the scripted model, streamed in pieces.");
    EXPECT_EQ(play.streamed(), done[0].summary);
    EXPECT_EQ(play.events<agent::AgentEvent::CallUsage>().size(), 1u);
    EXPECT_EQ(play.pump->with_driver([](ProtocolDriver& d) { return d.session_id(); }).value_or("").find("/home/u/.pi/agent/sessions/"), 0u);
}

// The delta line arrives one byte a write, its multi-byte characters split between writes.
TEST(PiFaults, DeltaLineOneByteAtATime) {
    PiPlayback play("pi_fault_bytewise.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_EQ(play.streamed(), "Grüße — 你好 🙂 done");
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().at(0).summary, "Grüße — 你好 🙂 done");
}

// A 20 MB tool result before the run settles: the reader keeps at most its cap of the line,
// the cut line reads as nothing, and the turn still ends.
TEST(PiFaults, TwentyMegabyteToolResultBeforeTheRunSettles) {
    PiPlayback play("pi_fault_huge_line.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    EXPECT_LE(play.pump->longest_line(), process::k_json_line_cap);
    EXPECT_GE(play.pump->longest_line(), process::k_json_line_cap - 1);
    EXPECT_EQ(play.events<agent::AgentEvent::ToolCall>().size(), 1u);
    EXPECT_TRUE(play.events<agent::AgentEvent::ToolResult>().empty());
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().size(), 1u);
}

// The child exits between the prompt and its response: its output ends, and no turn end came
// from the driver (the session layer ends the turn as output ended).
TEST(PiFaults, ChildExitsBetweenThePromptAndItsResponse) {
    PiPlayback play("pi_fault_exit_mid_turn.tap.jsonl");
    ASSERT_TRUE(play.opened);
    ASSERT_TRUE(play.pump->wait_ended());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 0u);
    EXPECT_TRUE(play.events<agent::AgentEvent::AssistantChunk>().empty());
}

// Responses to ids never sent (a failed prompt, an abort) before the prompt's own: passed
// over; the turn ends once, as completed.
TEST(PiFaults, ResponsesToIdsNeverSent) {
    PiPlayback play("pi_fault_unknown_response.tap.jsonl");
    ASSERT_TRUE(play.turn_done());
    ASSERT_TRUE(play.pump->wait_ended());
    EXPECT_EQ(rig::count_turn_done(play.pump->outputs()), 1u);
    EXPECT_TRUE(play.events<agent::AgentEvent::Error>().empty());
    EXPECT_EQ(play.events<agent::AgentEvent::Completed>().at(0).summary,
              "Hello from the scripted model, streamed in pieces.");
}

}  // namespace
}  // namespace brind::bridge::pi_faults_tests
