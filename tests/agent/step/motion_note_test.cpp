#include "agent/step/motion_note.hpp"

#include "agent/step/film_checks.hpp"
#include "agent/step/model_step.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/step/run_work_record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brind::agent {
namespace {

// Passes once the motion-video detector lands (it is a placeholder that says no until then).
struct MotionNote : ::testing::Test {
    StepContext ctx;
    std::vector<llm::ChatMessage> history;

    void SetUp() override {
        ctx.mode = AgentMode::auto_;
        ctx.prompt = "Make a promo video for my coffee shop";
        ctx.work_record = std::make_shared<RunWorkRecord>();
        ctx.work_record->tool_names = {"update_plan", "write_file"};
        history = {{.role = "user", .content = "go"}, {.role = "tool", .content = "wrote a.txt"}};
    }
    std::string note() const { return "wrote a.txt\n\n" + std::string(k_motion_kit_instruction); }
};

TEST_F(MotionNote, AppendedOncePerTurn) {
    const RunHooks hooks = build_run_hooks({});
    ASSERT_TRUE(hooks.after_tool_batch);
    hooks.after_tool_batch(ctx, history, llm::ModelReply{}, 1);
    EXPECT_EQ(history.back().content, note());
    history.push_back({.role = "tool", .content = "wrote b.txt"});
    hooks.after_tool_batch(ctx, history, llm::ModelReply{}, 1);
    EXPECT_EQ(history.back().content, "wrote b.txt");
}

TEST_F(MotionNote, WhenNotGiven) {
    struct Case {
        const char* name;
        void (*change)(MotionNote&);
    };
    const Case cases[] = {
        {"Motion mode has the kit already", [](MotionNote& t) { t.ctx.mode = AgentMode::motion; }},
        {"not a film request", [](MotionNote& t) { t.ctx.prompt = "Fix the login page"; }},
        {"only bookkeeping tools so far", [](MotionNote& t) { t.ctx.work_record->tool_names = {"update_plan", "done"}; }},
        {"last message is not a tool result", [](MotionNote& t) { t.history.push_back({.role = "user", .content = "x"}); }},
        {"no work record", [](MotionNote& t) { t.ctx.work_record.reset(); }},
    };
    for (const auto& c : cases) {
        SetUp();
        c.change(*this);
        const auto before = history;
        add_motion_video_note(ctx, history);
        EXPECT_EQ(history, before) << c.name;
    }
    // A batch that did not end on a tool result leaves the note for a later batch.
    SetUp();
    history.push_back({.role = "user", .content = "picture"});
    add_motion_video_note(ctx, history);
    history.push_back({.role = "tool", .content = "wrote a.txt"});
    add_motion_video_note(ctx, history);
    EXPECT_EQ(history.back().content, note());
}

}  // namespace
}  // namespace brind::agent
