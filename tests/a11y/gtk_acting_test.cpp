// The acting workers against a real GTK 3 window (tests/programs/a11y_window), read back by the
// window's own event lines: typing, invoking, toggling, selecting, expanding, a menu sequence
// and a missing name; and a window whose main loop hangs.
#include "a11y/desk.hpp"
#include "a11y/worker_runs.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace gtk_acting_cases {

namespace a11y = brind::a11y;
namespace runtime = brind::runtime;
using a11y_test::Peer;
using namespace std::chrono_literals;

constexpr const char* k_acting_title = "Acting peer";

class GtkActing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        peer_ = a11y_test::start_listed_window(k_acting_title, {}, failure_).release();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_ && failure_.empty()) << failure_;
        a11y::reset_window_scan_table_for_tests();
    }

    template <class Request>
    static Request request() {
        return a11y_test::claimed_request<Request>(peer_->window(), a11y_test::desk_facts());
    }
    // The word of one invoke, with the found control's name checked.
    static std::optional<std::string> invoke(const std::string& name, std::optional<std::string> role = std::nullopt) {
        auto seen = a11y_test::run_invoke(request<a11y::InvokeRequest>(), name, std::move(role));
        EXPECT_EQ(seen.found.size(), 1u);
        EXPECT_EQ(seen.outcome.size(), 1u);
        if (seen.outcome.size() != 1 || !seen.outcome[0]) {
            ADD_FAILURE() << (seen.outcome.empty() ? "no outcome" : seen.outcome[0].error().message());
            return std::nullopt;
        }
        return seen.outcome[0]->word;
    }
    // The lines the peer printed since `from` (an offset into everything it printed).
    static std::string since(std::size_t from) { return peer_->seen().substr(from); }

    static inline Peer* peer_ = nullptr;
    static inline std::string failure_;
};

TEST_F(GtkActing, TypingGoesIntoTheFieldAndTheButtonOfTheSameNameGetsNothing) {
    const std::size_t from = peer_->seen().size();
    auto reply = a11y_test::run_type(request<a11y::TypeRequest>(), "search", "hello");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->control.role, "edit");
    EXPECT_TRUE(reply->typed);
    EXPECT_TRUE(peer_->wait_line(R"("event":"text","widget":"search-entry","text":"hello")"));
    EXPECT_EQ(since(from).find("search-button"), std::string::npos);
}

TEST_F(GtkActing, InvokingClicksTogglesAndSelects) {
    EXPECT_EQ(invoke("Search", "button"), "invoked");
    EXPECT_TRUE(peer_->wait_line(R"("event":"clicked","widget":"search-button")"));

    EXPECT_EQ(invoke("Remember me"), "toggled on");
    EXPECT_TRUE(peer_->wait_line(R"("widget":"remember","active":true)"));
    EXPECT_EQ(invoke("Remember me"), "toggled off");
    EXPECT_TRUE(peer_->wait_line(R"("widget":"remember","active":false)"));

    (void)invoke("Large");
    EXPECT_TRUE(peer_->wait_line(R"("widget":"large","active":true)"));
    EXPECT_EQ(invoke("Advanced"), "selected");
    EXPECT_TRUE(peer_->wait_line(R"("event":"page","index":1)"));
}

TEST_F(GtkActing, AMissingNameGivesTheNotFoundTextAndNoEvent) {
    const std::size_t from = peer_->seen().size();
    auto seen = a11y_test::run_invoke(request<a11y::InvokeRequest>(), "Nothing like this");
    ASSERT_EQ(seen.outcome.size(), 1u);
    EXPECT_TRUE(seen.found.empty());
    ASSERT_FALSE(seen.outcome[0].has_value());
    EXPECT_TRUE(seen.outcome[0].error().message().starts_with("no control named \"Nothing like this\" in that window."));
    // Whatever the window might still print in its own time comes well within this.
    EXPECT_FALSE(peer_->wait_line("\"event\"", 500ms));
    EXPECT_EQ(since(from), "");
}

TEST_F(GtkActing, ASequenceOpensTheMenuAndActivatesTheItemFoundByANewWalk) {
    auto seen = a11y_test::start_sequence(request<a11y::SequenceRequest>(), {"File", "Save As\u2026"}).drain_all();
    ASSERT_EQ(seen.found.size(), 2u);
    ASSERT_EQ(seen.steps.size(), 2u);
    for (const auto& f : seen.found) ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(seen.found[1]->name, "Save As\u2026");
    ASSERT_TRUE(seen.steps[1].has_value()) << seen.steps[1].error().message();
    EXPECT_EQ(seen.steps[1]->value_or(""), "invoked");
    EXPECT_TRUE(peer_->wait_line(R"("event":"clicked","widget":"save-as")"));
}

// Last: the popup stays open. GTK opens it once the action has answered, so the word read at
// once may still be "collapsed"; the combo says so soon after.
TEST_F(GtkActing, TheComboExpands) {
    const auto word = invoke("Red", "combobox");
    EXPECT_TRUE(word == "expanded" || word == "collapsed") << word.value_or("nothing");
    EXPECT_TRUE(peer_->wait_line(R"("event":"popup","shown":true)"));
}

TEST(HungWindow, AListOfAWindowWhoseMainLoopHangsIsAnsweredWithinSeconds) {
    A11Y_NEED_DESK();
    a11y::reset_window_scan_table_for_tests();
    std::string failure;
    auto peer = Peer::start({a11y_test::a11y_window_path(), "--title", "Hung peer"}, failure);
    ASSERT_TRUE(peer) << failure;
    ASSERT_TRUE(a11y_test::wait_for_application(peer->pid(), "Hung peer"));
    ::kill(static_cast<pid_t>(peer->pid()), SIGUSR1);
    ASSERT_TRUE(peer->wait_line("\"hanging\""));
    auto r = a11y_test::claimed_request<a11y::ListRequest>(peer->window(), a11y_test::desk_facts());
    auto [tx, rx] = runtime::make_channel<a11y::ListReply>();
    r.reply = std::move(tx);
    ASSERT_TRUE(a11y::start_list_worker(std::move(r)));
    // The tools wait 5 s; every call gives up after its own limit, so the answer comes first.
    auto got = rx.recv_for(5s);
    ASSERT_EQ(got.status, runtime::RecvStatus::value);
    // The worker ends with its answer: the channel closes and the window is free again.
    EXPECT_EQ(rx.recv_for(10s).status, runtime::RecvStatus::closed);
    EXPECT_FALSE(a11y::window_scan_entry(peer->window()).has_value());
}

}  // namespace gtk_acting_cases
