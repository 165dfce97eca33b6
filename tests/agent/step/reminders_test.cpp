// The reminders added to the last tool result after a step.
#include "agent/step/reminders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/prompt/message_notes.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"

namespace brind::agent {
namespace {

std::vector<llm::ChatMessage> ending_on_result() {
    return {{.role = "user", .content = "go"}, {.role = "tool", .content = "ok"}};
}

TEST(LanguageReminder, DriftAndPeriodicAndCjkConversations) {
    const auto reply = [](std::string text, std::string reasoning = {}) {
        llm::ModelReply r;
        r.text = std::move(text);
        r.reasoning = std::move(reasoning);
        return r;
    };
    const std::string switched = "ok\n\n" + std::string(k_language_switched_reminder);
    const std::string periodic = "ok\n\n" + std::string(k_language_periodic_reminder);
    const struct {
        const char* name;
        std::string note;
        llm::ModelReply reply;
        std::uint32_t step;
        std::string want;
    } cases[] = {
        {"three CJK characters", "", reply("Done 日本語"), 7, "ok"},
        {"four CJK characters", "", reply("Done 日本語だ"), 7, switched},
        {"CJK in the reasoning", "", reply("Done", "考えています"), 3, switched},
        {"three CJK at step 8", "", reply("Done 日本語"), 8, periodic},
        {"step 16", "", reply("Done"), 16, periodic},
        {"step 7", "", reply("Done"), 7, "ok"},
        {"the user writes Japanese", std::string(k_cjk_language_note), reply("日本語で書きます"), 8, "ok"},
    };
    for (const auto& c : cases) {
        auto history = ending_on_result();
        append_language_reminder(c.note, history, c.reply, c.step);
        EXPECT_EQ(history.back().content, c.want) << c.name;
    }
    std::vector<llm::ChatMessage> not_a_result{{.role = "user", .content = "picture"}};
    append_language_reminder("", not_a_result, reply("Done 日本語だ"), 8);
    EXPECT_EQ(not_a_result.back().content, "picture");
}

TEST(SkillReminder, OncePerRunAfterRealWork) {
    StepContext ctx;
    state::ModelRoute route;
    route.provider = "custom-wire";
    route.model = std::string(k_skill_first_model);
    route.base_url = "http://127.0.0.1:9/v1";
    ctx.run_client = *open_run_client(route, "medium", false, false, std::make_shared<llm::RuntimeKeys>());
    ctx.prompt = "Build a 3D lava lamp scene";
    RunWorkRecord record;
    record.tool_names = {"update_plan", "ask_user"};

    auto history = ending_on_result();
    enforce_skill_before_visual_work(ctx, history, record);
    EXPECT_EQ(history.back().content, "ok");
    EXPECT_FALSE(record.skill_gate_used);

    record.tool_names.insert("write_file");
    enforce_skill_before_visual_work(ctx, history, record);
    EXPECT_EQ(history.back().content, "ok\n\n" + std::string(k_skill_reminder));
    history.push_back({.role = "tool", .content = "again"});
    enforce_skill_before_visual_work(ctx, history, record);
    EXPECT_EQ(history.back().content, "again");

    // Used up even when the step did not end on a tool result; never after use_skill.
    RunWorkRecord fresh;
    fresh.tool_names = {"write_file"};
    std::vector<llm::ChatMessage> no_result{{.role = "user", .content = "x"}};
    enforce_skill_before_visual_work(ctx, no_result, fresh);
    EXPECT_TRUE(fresh.skill_gate_used);
    EXPECT_EQ(no_result.back().content, "x");
    RunWorkRecord skilled;
    skilled.tool_names = {"use_skill", "write_file"};
    history = ending_on_result();
    enforce_skill_before_visual_work(ctx, history, skilled);
    EXPECT_EQ(history.back().content, "ok");
    ctx.prompt = "Fix the login form";
    RunWorkRecord plain;
    plain.tool_names = {"write_file"};
    enforce_skill_before_visual_work(ctx, history, plain);
    EXPECT_FALSE(plain.skill_gate_used);
}

}  // namespace
}  // namespace brind::agent
