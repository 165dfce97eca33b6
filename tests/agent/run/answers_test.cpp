#include "agent/run/answers.hpp"

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace brind::agent {
using namespace std::chrono_literals;

namespace {

constexpr auto k_generous = 30s;

// The page's payloads arrive through the strict reader.
nlohmann::json parse(std::string_view text) { return brind::json::parse_strict(text).value(); }

// Waits on another thread so the test can answer, stop or race it.
template <typename T>
std::future<Result<T>> wait_async(PendingAnswer<T>& pending, const runtime::CancelFlag* stop) {
    return std::async(std::launch::async, [&pending, stop] { return pending.wait(stop); });
}

TEST(AnswerReaders, AskAnswerForms) {
    struct Case {
        const char* text;
        AskAnswer expect;
    };
    const Case cases[] = {
        {R"({"answers":[]})", {}},
        {R"({"answers":[{"values":["a","b"],"remember":true}],"timedOut":true,"other":1})",
         {{{{"a", "b"}, false, true}}, false, true}},
        {R"({"answers":[[["yes"]]]})", {{{{"yes"}, false, false}}, false, false}},
        {R"([[[["yes"]]]])", {{{{"yes"}, false, false}}, false, false}},
        {R"([[[["x"], true]], true, false])", {{{{"x"}, true, false}}, true, false}},
        {R"({"answers":[[[], false, true]],"cancelled":true})", {{{{}, false, true}}, true, false}},
    };
    for (const auto& c : cases) {
        auto got = read_ask_answer(parse(c.text));
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.expect) << c.text;
    }
}

TEST(AnswerReaders, AskAnswerRefusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"cancelled":true})", "missing field `answers`"},
        {R"([])", "invalid length 0, expected struct AskAnswer with 3 elements"},
        {R"([[], false, false, false])", "invalid length 4, expected fewer elements in array"},
        {R"("yes")", "invalid type: string \"yes\", expected struct AskAnswer"},
        {R"({"answers":[{"skipped":true}]})", "missing field `values`"},
        {R"({"answers":[[]]})", "invalid length 0, expected struct AskReply with 3 elements"},
        {R"({"answers":[],"cancelled":null})", "invalid type: null, expected a boolean"},
        {R"({"answers":{"values":[]}})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto got = read_ask_answer(parse(c.text));
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
    // A key given twice never reaches the reader: the strict parser refuses it.
    EXPECT_FALSE(brind::json::parse_strict(R"({"answers":[],"answers":[]})"));
}

TEST(AnswerReaders, UiDialogAnswerForms) {
    struct Case {
        const char* text;
        std::optional<UiDialogAnswer> expect;  // nothing: refused
    };
    const Case cases[] = {
        {R"({})", UiDialogAnswer{}},
        {R"([])", UiDialogAnswer{}},
        {R"({"value":"main","confirmed":null,"extra":[1]})", UiDialogAnswer{"main", {}, {}}},
        {R"({"confirmed":false,"cancelled":true})", UiDialogAnswer{{}, false, true}},
        {R"([null, true])", UiDialogAnswer{{}, true, {}}},
        {R"(["text", null, false])", UiDialogAnswer{"text", {}, false}},
        {R"([null, null, null, null])", std::nullopt},
        {R"({"confirmed":"yes"})", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_ui_dialog_answer(parse(c.text));
        if (c.expect) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.expect) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(AnswerRegistry, IdsAreRandomAndCarryTheirKind) {
    AnswerRegistry<ApprovalAnswer> approvals("confirm-");
    std::set<std::string> seen;
    std::vector<PendingAnswer<ApprovalAnswer>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(approvals.open("s"));
        const std::string& id = open.back().id();
        ASSERT_EQ(id.size(), 8u + 32u) << id;
        EXPECT_TRUE(id.starts_with("confirm-")) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    // The sequential form of the ids must not answer anything.
    EXPECT_FALSE(approvals.deliver("confirm-1", {true, true}));
    EXPECT_TRUE(question_answers().open("s").id().starts_with("ask-"));
    EXPECT_TRUE(dialog_answers().open("s").id().starts_with("dialog-"));
}

TEST(AnswerRegistry, AnAnswerReachesTheWaitingSideOnce) {
    AnswerRegistry<AskAnswer> questions("ask-");
    auto pending = questions.open("chat-1");
    const std::string id = pending.id();
    auto stop = runtime::make_cancel_token();
    auto waiter = wait_async(pending, stop.get());

    AskAnswer answer{{{{"blue"}, false, true}}, false, false};
    EXPECT_FALSE(questions.deliver("ask-" + std::string(32, '0'), answer)) << "unknown id";
    EXPECT_FALSE(questions.deliver(id, answer, "chat-2")) << "another session's answer";
    EXPECT_TRUE(questions.holds(id)) << "refused answers leave the step waiting";

    EXPECT_TRUE(questions.deliver(id, answer, "chat-1"));
    ASSERT_EQ(waiter.wait_for(k_generous), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, answer);

    EXPECT_FALSE(questions.deliver(id, answer)) << "a second answer to the same id";
    EXPECT_FALSE(questions.holds(id));
}

TEST(AnswerRegistry, AnAnswerGivenBeforeTheWaitIsKept) {
    AnswerRegistry<ApprovalAnswer> approvals("confirm-");
    auto pending = approvals.open("s");
    ASSERT_TRUE(approvals.deliver(pending.id(), {true, false}));
    auto got = pending.wait(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ApprovalAnswer{true, false}));
}

TEST(AnswerRegistry, AStopWakesTheWaitingSideWithCancelled) {
    AnswerRegistry<ApprovalAnswer> approvals("confirm-");
    auto pending = approvals.open("s");
    const std::string id = pending.id();
    auto stop = runtime::make_cancel_token();
    auto waiter = wait_async(pending, stop.get());
    stop->raise();
    ASSERT_EQ(waiter.wait_for(k_generous), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    EXPECT_FALSE(approvals.holds(id)) << "the stopped side removes its entry";
    EXPECT_FALSE(approvals.deliver(id, {true, true})) << "an answer after the stop";

    // A flag raised before the wait begins ends it at once.
    auto late = approvals.open("s");
    auto again = late.wait(stop.get());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "cancelled");
}

TEST(AnswerRegistry, AWaitingSideThatLeavesTakesItsEntryAlong) {
    AnswerRegistry<UiDialogAnswer> dialogs("dialog-");
    std::string id;
    {
        auto pending = dialogs.open("s");
        id = pending.id();
        auto moved = std::move(pending);  // the entry follows the move
        EXPECT_TRUE(dialogs.holds(id));
    }
    EXPECT_FALSE(dialogs.holds(id));
    EXPECT_FALSE(dialogs.deliver(id, UiDialogAnswer{"x", {}, {}}));
}

// Answer and stop at the same moment: whichever wins, the deliverer's verdict matches what
// the waiting side got.
TEST(AnswerRegistry, DeliveryAndStopNeverBothWin) {
    AnswerRegistry<ApprovalAnswer> approvals("confirm-");
    for (int round = 0; round < 200; ++round) {
        auto pending = approvals.open("s");
        const std::string id = pending.id();
        auto stop = runtime::make_cancel_token();
        std::atomic<bool> go{false};
        auto waiter = wait_async(pending, stop.get());
        std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            stop->raise();
        });
        go.store(true);
        const bool said_delivered = approvals.deliver(id, {true, true});
        stopper.join();
        ASSERT_EQ(waiter.wait_for(k_generous), std::future_status::ready);
        auto got = waiter.get();
        ASSERT_EQ(said_delivered, got.has_value()) << "round " << round;
        if (!got) {
            EXPECT_EQ(got.error().message(), "cancelled");
        }
    }
}

TEST(AnswerRegistry, ALimitedWaitEndsByTheProcessClock) {
    runtime::ManualClock manual;
    runtime::set_clock_for_tests(&manual);
    struct Restore {
        ~Restore() { runtime::set_clock_for_tests(nullptr); }
    } restore;
    AnswerRegistry<UiDialogAnswer> dialogs("dialog-");
    auto pending = dialogs.open("s");
    const std::string id = pending.id();
    auto waiter = std::async(std::launch::async, [&] { return pending.wait_for(nullptr, 5'750ms); });
    // The clock has not moved, so the wait cannot have ended.
    EXPECT_EQ(waiter.wait_for(3 * k_answer_wait_slice), std::future_status::timeout);
    // Move the clock on until the waiting side sees its limit pass.
    for (int i = 0; i < 300 && waiter.wait_for(k_answer_wait_slice) != std::future_status::ready; ++i)
        manual.advance(1s);
    ASSERT_EQ(waiter.wait_for(k_generous), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value()) << "nothing when the time ran out";
    EXPECT_FALSE(dialogs.holds(id));

    // Within the limit the answer comes through.
    auto second = dialogs.open("s");
    ASSERT_TRUE(dialogs.deliver(second.id(), UiDialogAnswer{{}, true, {}}));
    auto answered = second.wait_for(nullptr, 1ms);
    ASSERT_TRUE(answered && answered->has_value());
    EXPECT_EQ(**answered, (UiDialogAnswer{{}, true, {}}));
}

}  // namespace

}  // namespace brind::agent
