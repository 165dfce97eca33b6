// The ask_user tool: questions go to the page as an `ask` event, the answer comes back
// through the `agent_answer` command from another thread, and the model gets the answers as
// compact JSON. Repeats are answered from the run's log; the budget bounds the questions.

#include "agent/step/ask_arm.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/turn/agent_commands.hpp"
#include "agent/run/answers.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/tool_executor.hpp"
#include "commands/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ToolAnswer = llm::ProviderResult<tools::ToolOutcome>;

constexpr std::string_view k_left_to_you =
    "The user left this decision to you. Do not ask again: make the call that seems best and state it plainly in "
    "your answer.";
constexpr std::string_view k_skipped =
    "The user skipped this one. Decide it yourself and say plainly what you assumed.";

// The agent's commands over a dispatcher that runs them inline, as the page's answers reach them.
struct Commands {
    std::shared_ptr<state::AppState> state = state::AppState::create(state::fresh_settings(), std::nullopt);
    commands::Dispatcher dispatcher{
        [](std::function<void()> task) { task(); },
        std::make_shared<commands::Services>(commands::Services{.state = state, .runs = std::make_shared<RunRegistry>()})};
    Commands() { register_agent_commands(dispatcher); }

    json answer(const std::string& id, json answer) {
        std::optional<shell::ReplyOutcome> outcome;
        shell::Invocation invocation;
        invocation.name = "agent_answer";
        invocation.payload = json{{"id", id}, {"answer", std::move(answer)}};
        invocation.webview_label = "main";
        invocation.reply = shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation)));
        EXPECT_TRUE(outcome && outcome->ok);
        return outcome ? json::parse(outcome->value.dump()) : json();
    }
};

json answer_of(std::vector<std::string> values, bool remember = false) {
    return {{"values", std::move(values)}, {"skipped", false}, {"remember", remember}};
}

json questions(std::initializer_list<const char*> texts) {
    json out = json::array();
    for (const char* t : texts) out.push_back({{"question", t}, {"options", {{{"label", "Blue"}}, {{"label", "Red"}}}}});
    return out;
}

struct AskArm : ::testing::Test {
    test::Page page;
    StepContext ctx;
    AskServices services;
    Commands commands;

    AskArm() {
        ctx.session_id = "chat-1";
        ctx.events = page.emitter;
        ctx.stop = runtime::make_cancel_token();
    }

    std::future<ToolAnswer> start(json args) {
        return std::async(std::launch::async, [this, args = std::move(args)] { return run_ask_arm(ctx, args, services); });
    }

    // The `ask` event number `n` (from 1), once the arm has sent it.
    json wait_for_ask(std::size_t n = 1) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < limit) {
            auto asks = page.of("ask");
            if (asks.size() >= n) return asks[n - 1];
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no ask event";
        return json();
    }

    static tools::ToolOutcome settled(std::future<ToolAnswer>& f) {
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        auto r = f.get();
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : tools::ToolOutcome{};
    }

    // Asks `args`, answers the event with `answer` through the command, gives the outcome.
    tools::ToolOutcome ask_and_answer(json args, json answer, std::size_t event_no = 1) {
        auto f = start(std::move(args));
        const json ask = wait_for_ask(event_no);
        EXPECT_EQ(commands.answer(ask.value("id", ""), std::move(answer)), true);
        return settled(f);
    }
};

TEST_F(AskArm, AnswerFromThePageReachesTheModelThroughTheExecutor) {
    tools::ToolContext env;
    env.workspace_root = "/tmp/project";
    ctx.tool_env = env;
    ctx.mode = AgentMode::plan;
    ctx.origin = "phone";
    llm::ToolCall call{"call-1", " ask_user ", {{"questions", questions({"Which color?"})}}};
    auto f = std::async(std::launch::async, [&] { return execute_tool_call({}, ctx, call, ToolServices{}); });

    const json ask = wait_for_ask();
    const std::string id = ask["id"];
    EXPECT_TRUE(id.starts_with("ask-")) << id;
    EXPECT_GT(id.size(), 20u) << "ids are random, not counted";
    EXPECT_EQ(ask["sessionId"], "chat-1");
    EXPECT_EQ(ask["mode"], "plan");
    EXPECT_EQ(ask["origin"], "phone");
    EXPECT_EQ(ask["rememberScope"], "project");
    ASSERT_EQ(ask["questions"].size(), 1u);
    EXPECT_EQ(ask["questions"][0]["question"], "Which color?");
    EXPECT_TRUE(question_answers().holds(id));

    EXPECT_EQ(commands.answer(id, {{"answers", {answer_of({"Blue", "Red"})}}}), true);
    auto out = settled(f);
    EXPECT_EQ(out.summary, "Answered");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.content, R"({"answers":[{"answer":"Blue, Red","question":"Which color?"}],"ok":true})");
    EXPECT_FALSE(question_answers().holds(id));
    EXPECT_EQ(ctx.question_budget->load(), k_run_question_budget - 1);
    ASSERT_EQ(ctx.asked_questions->entries.size(), 1u);
    EXPECT_EQ(ctx.asked_questions->entries[0].key, "which color?");
    EXPECT_EQ(ctx.asked_questions->entries[0].answer, "Blue, Red");
}

TEST_F(AskArm, StopWhileTheQuestionWaitsCancelsAndDropsTheEntry) {
    auto f = start({{"questions", questions({"Which color?"})}});
    const std::string id = wait_for_ask()["id"];
    ctx.stop->raise();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    EXPECT_FALSE(question_answers().holds(id));
    EXPECT_EQ(commands.answer(id, {{"answers", {answer_of({"Blue"})}}}), false) << "a late answer finds nothing";
}

TEST_F(AskArm, RepeatedQuestionsAreAnsweredFromTheRunsLog) {
    ask_and_answer({{"questions", questions({"which color?"})}}, {{"answers", {answer_of({"Blue"})}}});
    ASSERT_EQ(ctx.question_budget->load(), 2u);

    // The same question in other case and spacing: no event, no budget spent.
    auto again = run_ask_arm(ctx, {{"questions", questions({"  Which  Color? "})}}, services);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->summary, "Already answered");
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(again->content,
              R"({"answers":[{"answer":"Blue","question":"Which  Color?"}],"note":"You already asked this in this )"
              R"(run - these are the user's answers from then. Do not ask it again.","ok":true})");
    EXPECT_EQ(page.of("ask").size(), 1u);
    EXPECT_EQ(ctx.question_budget->load(), 2u);

    // One old and one new question: only the new one is put to the user, both are answered
    // in the call's order.
    auto mixed = ask_and_answer({{"questions", questions({"Dark mode?", "Which color?"})}},
                                {{"answers", {answer_of({"yes"})}}}, 2);
    const json ask = page.of("ask")[1];
    ASSERT_EQ(ask["questions"].size(), 1u);
    EXPECT_EQ(ask["questions"][0]["question"], "Dark mode?");
    EXPECT_EQ(mixed.content,
              R"({"answers":[{"answer":"yes","question":"Dark mode?"},{"answer":"Blue","question":"Which color?"}],)"
              R"("ok":true})");
    EXPECT_EQ(ctx.question_budget->load(), 1u);
}

TEST_F(AskArm, ABudgetOfOneLetsOneCallReachTheUser) {
    ctx.question_budget->store(1);
    ask_and_answer({{"questions", questions({"Which color?"})}}, {{"answers", {answer_of({"Blue"})}}});

    auto refused = run_ask_arm(ctx, {{"questions", questions({"Which size?"})}}, services);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->summary, "no questions left");
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->content,
              "ERROR: you have already asked the user as many questions as this run allows; decide from the "
              "project, carry on, and state the assumption you made in your answer");
    EXPECT_EQ(ctx.question_budget->load(), 0u) << "never below zero";

    auto from_log = run_ask_arm(ctx, {{"questions", questions({"which color?"})}}, services);
    ASSERT_TRUE(from_log);
    EXPECT_EQ(from_log->summary, "Already answered");
    EXPECT_EQ(page.of("ask").size(), 1u);
}

TEST_F(AskArm, TwoCallsRacingForTheLastUnitGetItOnce) {
    ctx.question_budget->store(1);
    auto a = start({{"questions", questions({"First?"})}});
    auto b = start({{"questions", questions({"Second?"})}});
    const std::string id = wait_for_ask()["id"];
    // One of them is refused at once; the other waits for its answer.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (a.wait_for(0s) != std::future_status::ready && b.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(commands.answer(id, {{"answers", {answer_of({"x"})}}}), true);
    const std::string sa = settled(a).summary, sb = settled(b).summary;
    EXPECT_TRUE((sa == "Answered" && sb == "no questions left") || (sb == "Answered" && sa == "no questions left"))
        << sa << " / " << sb;
    EXPECT_EQ(page.of("ask").size(), 1u);
}

TEST_F(AskArm, AChannelClosedWithoutAnAnswerReadsAsNoAnswer) {
    auto f = start({{"questions", questions({"Which color?", "Which size?"})}});
    const json ask = wait_for_ask();
    EXPECT_EQ(ask["rememberScope"], "personal") << "no working environment";
    EXPECT_EQ(ask["mode"], "default");
    EXPECT_TRUE(ask["origin"].is_null());
    question_answers().reset_for_tests();

    auto out = settled(f);
    EXPECT_EQ(out.summary, "No answer");
    EXPECT_TRUE(out.ok);
    const json content = json::parse(out.content);
    EXPECT_EQ(content["note"], k_left_to_you);
    ASSERT_EQ(content["answers"].size(), 2u);
    EXPECT_EQ(content["answers"][1], (json{{"question", "Which size?"}, {"skipped", true}, {"note", k_skipped}}));
    // Unanswered questions are logged without an answer and come back as skipped.
    auto again = run_ask_arm(ctx, {{"questions", questions({"Which color?"})}}, services);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->summary, "Already answered");
    EXPECT_EQ(json::parse(again->content)["answers"][0]["skipped"], true);
}

TEST_F(AskArm, RememberedAnswersTheStoreRefusesAreCountedInANotice) {
    std::vector<std::string> saved;
    std::optional<std::filesystem::path> folder_seen;
    services.save_memory_note = [&](const std::string& note, const std::optional<std::filesystem::path>& folder) {
        folder_seen = folder;
        if (note.find("color") != std::string::npos) return false;  // "memory is full"
        saved.push_back(note);
        return true;
    };
    tools::ToolContext env;
    env.workspace_root = "/tmp/project";
    ctx.tool_env = env;
    auto out = ask_and_answer({{"questions", questions({"Use dark mode?!", "Which color?", "Which size?"})}},
                              {{"answers",
                                {answer_of({"yes"}, true), answer_of({"Blue"}, true),
                                 {{"values", {"L"}}, {"skipped", true}, {"remember", true}}}}});
    EXPECT_EQ(out.summary, "Answered");
    EXPECT_EQ(saved, std::vector<std::string>{"The user decided: Use dark mode \u2192 yes"});
    EXPECT_EQ(folder_seen, std::filesystem::path("/tmp/project"));
    EXPECT_EQ(page.text_of("notice"),
              "1 of your answers could not be saved to memory (memory is full, or the answer looked private). Remove "
              "old notes in Settings > Memory to make room.");
}

TEST_F(AskArm, WithoutAMemoryStoreNothingIsSavedAndTheNoticeCountsAllWanted) {
    ask_and_answer({{"questions", questions({"A?", "B?"})}}, {{"answers", {answer_of({"x"}, true), answer_of({"y"}, true)}}});
    EXPECT_TRUE(page.text_of("notice").starts_with("2 of your answers could not be saved")) << page.text_of("notice");
}

TEST_F(AskArm, ArgumentsWithoutAUsableQuestionAreRefused) {
    const json cases[] = {
        json("Which color?"),
        json::object(),
        {{"questions", {{"question", "Which color?"}}}},  // one object, not a list
        {{"questions", json::array({"Which color?", {{"question", "   "}}, {{"text", "x"}}})}},
    };
    for (const auto& args : cases) {
        auto r = run_ask_arm(ctx, args, services);
        ASSERT_TRUE(r) << args;
        EXPECT_EQ(r->summary, "ask failed") << args;
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->content, "ERROR: ask_user needs at least one question, with its text in `question`") << args;
    }
    EXPECT_TRUE(page.of("ask").empty());
    EXPECT_EQ(ctx.question_budget->load(), k_run_question_budget);
}

TEST(AskResult, NotesSummariesAndKeyOrder) {
    std::vector<AskQuestion> qs(2);
    qs[0].question = "Which color?";
    qs[1].question = "Which size?";
    const AskReply blue{{"Blue"}, false, false};
    const AskReply empty_values{{}, false, false};
    const AskReply skipped{{"L"}, true, false};
    const std::string timed_out_note =
        "The user did not answer in time, so the recommended options were picked for them. Go ahead with them, and "
        "say in your summary which choices were made this way so the user can change them.";
    struct Case {
        AskAnswer answer;
        std::string summary;
        std::optional<std::string> note;
    } cases[] = {
        {{{blue, blue}, false, false}, "Answered", std::nullopt},
        {{{blue}, true, false}, "Answered", std::string(k_left_to_you)},
        {{{blue}, true, true}, "Answered", timed_out_note},
        {{{empty_values, skipped}, false, false}, "No answer", std::string(k_left_to_you)},
        {{{}, false, true}, "No answer", timed_out_note},
    };
    for (const auto& c : cases) {
        auto out = build_ask_result(qs, c.answer);
        EXPECT_EQ(out.summary, c.summary);
        EXPECT_TRUE(out.ok);
        EXPECT_FALSE(out.detail);
        const json content = json::parse(out.content);
        std::optional<std::string> note;
        if (content.contains("note")) note = content["note"].get<std::string>();
        EXPECT_EQ(note, c.note) << out.content;
        ASSERT_EQ(content["answers"].size(), 2u);
    }
    // Fewer replies than questions: the missing one is skipped. Keys in byte order, no spaces.
    auto out = build_ask_result(qs, AskAnswer{{blue}, false, false});
    EXPECT_EQ(out.content,
              R"({"answers":[{"answer":"Blue","question":"Which color?"},{"note":"The user skipped this one. Decide )"
              R"(it yourself and say plainly what you assumed.","question":"Which size?","skipped":true}],"ok":true})");
}

TEST(AskResult, QuestionKeysIgnoreCaseAndSpacing) {
    EXPECT_EQ(normalize_question_text("  Which \t Color?\n"), "which color?");
    EXPECT_EQ(normalize_question_text("ÄRGER  Über"), "ärger über");
    EXPECT_EQ(normalize_question_text(" \u3000 "), "");
}

TEST(AskResult, OnlyAnsweredRemembersAreWanted) {
    std::vector<AskQuestion> qs(3);
    qs[0].question = " Ship it. ";
    qs[1].question = "Skip?";
    qs[2].question = "Beyond the replies?";
    const std::vector<AskReply> replies = {{{"now", "today"}, false, true}, {{"x"}, true, true}};
    std::vector<std::string> notes;
    AskServices services{[&](const std::string& note, const std::optional<std::filesystem::path>& folder) {
        EXPECT_FALSE(folder);
        notes.push_back(note);
        return true;
    }};
    EXPECT_EQ(remember_answers(qs, replies, std::nullopt, services), (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_EQ(notes, std::vector<std::string>{"The user decided: Ship it \u2192 now, today"});
}

}  // namespace
}  // namespace brind::agent
