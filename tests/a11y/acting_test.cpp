// The acting workers against crafted trees (tests/a11y/crafted_app.py), which log every call
// and print a line for every focus, text, action and selection: what GTK cannot be made to
// show, the stop checks that keep a worker from acting wrongly, a control that changed under
// the worker, and a slow application whose scans run out of time.
#include "a11y/acting.hpp"
#include "a11y/control_workers.hpp"
#include "a11y/desk.hpp"
#include "a11y/worker_runs.hpp"
#include "fixtures/eventually.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>

namespace acting_cases {

namespace a11y = brind::a11y;
namespace runtime = brind::runtime;
using a11y_test::drain;
using a11y_test::Peer;
using brind::testing::eventually;
using namespace std::chrono_literals;

std::atomic<bool> g_engaged{true};

a11y::DesktopFacts engaged_facts() {
    auto f = a11y_test::desk_facts();
    f.computer_use_engaged = [] { return g_engaged.load(); };
    return f;
}

class Acting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        peer_ = Peer::start({"/usr/bin/python3", a11y_test::crafted_app_path(), "acts", "tripwire", "rewire",
                             "slowstep"},
                            failure_)
                    .release();
        if (!peer_) return;
        auto ready = nlohmann::json::parse(peer_->ready_line());
        for (auto& [k, v] : ready["windows"].items()) windows_[k] = v.get<std::uint32_t>();
        if (!a11y_test::wait_for_application(peer_->pid(), "Crafted acts")) failure_ = "the crafted app never joined";
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_ && failure_.empty()) << failure_;
        g_engaged = true;
        a11y::reset_window_scan_table_for_tests();
        auto c = a11y::connect_accessibility_bus();
        ASSERT_TRUE(c.has_value());
        conn_.emplace(std::move(*c));
        bus_name_ = a11y_test::application_bus_name(*conn_, peer_->pid());
        ASSERT_FALSE(bus_name_.empty());
        crafted("Reset");
    }
    void TearDown() override { g_engaged = true; }

    std::uint32_t crafted(const char* member, std::string_view counted = {}, std::string_view prefix = {}) {
        return a11y_test::crafted_call(*conn_, bus_name_, member, counted, prefix);
    }
    std::uint32_t count(std::string_view member, std::string_view prefix) { return crafted("Count", member, prefix); }
    // Walks of a scenario's window: the GetChildren calls on its frame alone.
    std::uint32_t walks(const std::string& scenario) {
        return count("GetChildren", "/" + scenario) - count("GetChildren", "/" + scenario + "/");
    }
    // The calls that change something in the application, under `prefix`.
    std::uint32_t changes(std::string_view prefix) {
        return count("GrabFocus", prefix) + count("SetTextContents", prefix) + count("DoAction", prefix) +
               count("SelectChild", prefix);
    }

    template <class Request>
    Request request(const std::string& scenario) {
        return a11y_test::claimed_request<Request>(windows_.at(scenario), engaged_facts());
    }
    a11y::TypeReply type(const std::string& scenario, const std::string& name, const std::string& text) {
        return a11y_test::run_type(request<a11y::TypeRequest>(scenario), name, text);
    }
    a11y_test::InvokeSeen invoke(const std::string& scenario, const std::string& name) {
        return a11y_test::run_invoke(request<a11y::InvokeRequest>(scenario), name);
    }
    a11y_test::SequenceRun start_sequence(const std::string& scenario, const std::vector<std::string>& names) {
        auto r = request<a11y::SequenceRequest>(scenario);
        r.call_timeout = 5s;  // the held replies are released by the case, never timed out
        return a11y_test::start_sequence(std::move(r), names);
    }

    // Waits for the crafted app's line about a held reply of `member` under `path`.
    bool held(const std::string& path, const std::string& member) {
        return peer_->wait_line("\"held\", \"path\": \"" + path + "\", \"member\": \"" + member + "\"").has_value();
    }

    static inline Peer* peer_ = nullptr;
    static inline std::string failure_;
    static inline std::map<std::string, std::uint32_t> windows_;
    std::optional<a11y::AtspiConnection> conn_;
    std::string bus_name_;
};

TEST_F(Acting, TypingSetsTheTextOnlyThroughEditableTextOnAField) {
    struct Case {
        const char* name;
        const char* path;
        bool typed;
        bool text_call;
    };
    const Case cases[] = {
        {"Field", "/acts/field", true, true},
        {"Notes", "/acts/doc", false, false},   // a document is never written
        {"Plain", "/acts/plain", false, false}, // no EditableText
        {"Refuses", "/acts/refuses", false, true},
        {"Late text", "/acts/late_text", false, true},  // answers after 1 s
        {"No focus", "/acts/no_focus", true, true},     // GrabFocus fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crafted("Reset");
        auto reply = type("acts", c.name, "hello");
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        EXPECT_EQ(reply->control.name, c.name);
        EXPECT_EQ(reply->typed, c.typed);
        EXPECT_EQ(count("GrabFocus", c.path), 1u);
        EXPECT_EQ(count("SetTextContents", c.path), c.text_call ? 1u : 0u);
        EXPECT_EQ(count("DoAction", "/acts"), 0u);  // no key events, no actions
    }
    EXPECT_TRUE(peer_->wait_line("\"text\", \"path\": \"/acts/field\", \"text\": \"hello\""));
}

TEST_F(Acting, InvokeChoosesWhatToRunByRoleActionAndParent) {
    struct Case {
        const char* name;
        const char* path;
        std::optional<std::string> word;
        unsigned actions;
        unsigned selects;  // on the parent
        const char* parent;
    };
    const Case cases[] = {
        // A list item whose action opens it, in a list that cannot select: nothing run.
        {"Opens", "/acts/plain_list/open", std::nullopt, 0, 0, "/acts/plain_list"},
        // An action answering false: selection is tried only where the parent can select.
        {"Refused item", "/acts/plain_list/refused", std::nullopt, 1, 0, "/acts/plain_list"},
        {"Refused pick", "/acts/picker/refused", "selected", 1, 1, "/acts/picker"},
        {"Sticky", "/acts/pressed", "toggled on", 1, 0, "/acts"},
        {"Plain button", "/acts/plain_button", "invoked", 1, 0, "/acts"},
        {"Notes", "/acts/doc", std::nullopt, 0, 0, "/acts"},  // a document: no call at all
        {"Odd reply", "/acts/odd_reply", std::nullopt, 1, 0, "/acts"},  // DoAction answers an integer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crafted("Reset");
        auto seen = invoke("acts", c.name);
        ASSERT_EQ(seen.outcome.size(), 1u);
        ASSERT_EQ(seen.found.size(), 1u);
        EXPECT_EQ(seen.found[0].name, c.name);
        ASSERT_TRUE(seen.outcome[0].has_value()) << seen.outcome[0].error().message();
        EXPECT_EQ(seen.outcome[0]->word, c.word);
        EXPECT_EQ(seen.outcome[0]->nothing_done, !c.word);
        EXPECT_FALSE(seen.outcome[0]->unconfirmed);
        EXPECT_EQ(count("DoAction", c.path), c.actions);
        EXPECT_EQ(count("SelectChild", c.parent), c.selects);
    }
}

TEST_F(Acting, ABlankOrMissingNameActsOnNothing) {
    for (const char* name : {"", "   ", "No such control"}) {
        SCOPED_TRACE(name);
        crafted("Reset");
        auto seen = invoke("acts", name);
        ASSERT_EQ(seen.outcome.size(), 1u);
        EXPECT_TRUE(seen.found.empty());
        ASSERT_FALSE(seen.outcome[0].has_value());
        EXPECT_TRUE(seen.outcome[0].error().message().starts_with("no control named \"" + std::string(name) + "\""))
            << seen.outcome[0].error().message();
        auto typed = type("acts", name, "x");
        EXPECT_FALSE(typed.has_value());
        EXPECT_EQ(changes("/acts"), 0u);
    }
}

TEST_F(Acting, AControlThatChangedBetweenWalkAndActIsLeftAlone) {
    for (const char* name : {"Renamed", "Retyped"}) {
        SCOPED_TRACE(name);
        crafted("Reset");
        auto seen = invoke("acts", name);
        ASSERT_EQ(seen.outcome.size(), 1u);
        ASSERT_FALSE(seen.outcome[0].has_value());
        EXPECT_EQ(seen.outcome[0].error().message(), a11y::k_control_changed_text);
        EXPECT_EQ(changes("/acts"), 0u);
    }
    crafted("Reset");
    auto typed = type("acts", "Re entry", "text");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().message(), a11y::k_control_changed_text);
    EXPECT_EQ(changes("/acts"), 0u);
}

TEST_F(Acting, NothingIsDoneOnceTheEngagedFlagDropsOrTheCancelRisesDuringTheWalk) {
    for (bool by_cancel : {false, true}) {
        SCOPED_TRACE(by_cancel ? "cancel" : "engaged flag");
        crafted("Reset");
        g_engaged = true;
        // Typing, then invoking, each with the walk held on the wire while the flag changes.
        auto r = request<a11y::TypeRequest>("tripwire");
        r.call_timeout = 5s;
        auto cancel = r.cancel;
        auto [tx, rx] = runtime::make_channel<a11y::TypeReply>();
        r.reply = std::move(tx);
        r.wanted_name = "Target field";
        r.text = "never";
        ASSERT_TRUE(a11y::start_type_worker(std::move(r)));
        ASSERT_TRUE(held("/tripwire/wire", "GetState"));
        by_cancel ? cancel->raise() : (void)(g_engaged = false);
        crafted("Release");
        auto got = drain(rx);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_FALSE(got[0].has_value());
        EXPECT_EQ(got[0].error().message(), a11y::k_stopped_before_acting_text);
        g_engaged = true;

        runtime::Receiver<a11y::ListedControl> found_rx;
        auto ir = request<a11y::InvokeRequest>("tripwire");
        ir.call_timeout = 5s;
        auto icancel = ir.cancel;
        auto outcome_rx = a11y_test::start_invoke(std::move(ir), "Target", std::nullopt, found_rx);
        ASSERT_TRUE(held("/tripwire/wire", "GetState"));
        by_cancel ? icancel->raise() : (void)(g_engaged = false);
        crafted("Release");
        auto outcome = drain(outcome_rx);
        ASSERT_EQ(outcome.size(), 1u);
        ASSERT_FALSE(outcome[0].has_value());
        EXPECT_EQ(outcome[0].error().message(), a11y::k_stopped_before_acting_text);
        EXPECT_EQ(changes("/tripwire"), 0u);
        g_engaged = true;
    }
}

// A manual clock that counts the step pauses of search-and-act.
class StepPauses : public runtime::ManualClock {
public:
    bool sleep_for(std::chrono::milliseconds d, const runtime::CancelFlag* cancel) const override {
        if (d == a11y::k_step_pause) ++pauses;
        return ManualClock::sleep_for(d, cancel);
    }
    mutable std::atomic<int> pauses{0};
};

TEST_F(Acting, ThreeFoundStepsAreActedOnWithAPauseBetweenThem) {
    StepPauses clock;
    runtime::set_clock_for_tests(&clock);
    auto seen = start_sequence("acts", {"Second", "Plain button", "Sticky"}).drain_all();
    runtime::set_clock_for_tests(nullptr);
    ASSERT_EQ(seen.found.size(), 3u);
    ASSERT_EQ(seen.steps.size(), 3u);
    const char* words[] = {"invoked", "invoked", "toggled on"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(seen.steps[i].has_value());
        EXPECT_EQ(seen.steps[i]->value_or(""), words[i]);
    }
    EXPECT_EQ(clock.pauses.load(), 2);
    EXPECT_EQ(walks("acts"), 1u);  // one walk serves every step
}

TEST_F(Acting, SearchAndActRetriesForALateControlAndGivesUpAfterThreeSearches) {
    auto ch = start_sequence("acts", {"Opener", "Late item"});
    auto seen = ch.drain_all();
    ASSERT_EQ(seen.found.size(), 2u);
    ASSERT_EQ(seen.steps.size(), 2u);
    ASSERT_TRUE(seen.found[1].has_value()) << seen.found[1].error().message();
    EXPECT_EQ(seen.found[1]->name, "Late item");
    ASSERT_TRUE(seen.steps[1].has_value());
    EXPECT_EQ(seen.steps[1]->value_or(""), "invoked");

    crafted("Reset");
    auto never = start_sequence("acts", {"Second", "Ghost", "Second"}).drain_all();
    ASSERT_EQ(never.found.size(), 2u);
    ASSERT_EQ(never.steps.size(), 1u);
    ASSERT_FALSE(never.found[1].has_value());
    EXPECT_TRUE(never.found[1].error().message().starts_with("no control named \"Ghost\""));
    // The first walk, the immediate new one and the one after the pause.
    EXPECT_EQ(walks("acts"), 3u);
    EXPECT_EQ(count("DoAction", "/acts/second"), 1u);
}

TEST_F(Acting, SearchAndActWalksAgainWhenAnActOnOldListsDidNothing) {
    auto seen = start_sequence("acts", {"Flaky"}).drain_all();
    ASSERT_EQ(seen.found.size(), 1u);  // one found message for the step
    ASSERT_EQ(seen.steps.size(), 1u);
    ASSERT_TRUE(seen.steps[0].has_value());
    EXPECT_EQ(seen.steps[0]->value_or(""), "invoked");
    EXPECT_EQ(count("DoAction", "/acts/flaky"), 2u);

    crafted("Reset");
    auto edit = start_sequence("acts", {"Field", "Second"}).drain_all();
    ASSERT_EQ(edit.steps.size(), 1u);  // not acted, and the worker ends
    ASSERT_TRUE(edit.steps[0].has_value());
    EXPECT_FALSE(edit.steps[0]->has_value());
    EXPECT_EQ(walks("acts"), 1u);  // no walk again for an edit
    EXPECT_EQ(changes("/acts"), 0u);
}

TEST_F(Acting, SearchAndActHonoursStopsBetweenStepsAndDuringTheSecondWalk) {
    {
        auto ch = start_sequence("slowstep", {"First", "Second"});
        ASSERT_TRUE(held("/slowstep/first", "DoAction"));
        ch.run_stop->raise();
        crafted("Release");
        auto seen = ch.drain_all();
        ASSERT_EQ(seen.steps.size(), 1u);
        ASSERT_EQ(seen.found.size(), 2u);
        ASSERT_FALSE(seen.found[1].has_value());
        EXPECT_EQ(seen.found[1].error().message(), "cancelled");
        EXPECT_EQ(count("DoAction", "/slowstep/second"), 0u);
    }
    {
        // The act on the old lists does nothing; the cancel comes while the window is walked again.
        crafted("Reset");
        auto ch = start_sequence("rewire", {"Flaky"});
        ASSERT_TRUE(held("/rewire/wire", "GetState"));
        ch.cancel->raise();
        crafted("Release");
        auto seen = ch.drain_all();
        ASSERT_EQ(seen.steps.size(), 1u);
        ASSERT_FALSE(seen.steps[0].has_value());
        EXPECT_EQ(seen.steps[0].error().message(), a11y::k_stopped_before_acting_text);
        EXPECT_EQ(count("DoAction", "/rewire/flaky"), 1u);
    }
}

TEST_F(Acting, AWorkerNobodyListensToAnyMoreStillEndsAndReleasesTheWindow) {
    const std::uint32_t window = windows_.at("acts");
    {
        runtime::Receiver<a11y::ListedControl> found_rx;
        auto rx = a11y_test::start_invoke(request<a11y::InvokeRequest>("acts"), "Second", std::nullopt, found_rx);
    }  // both receiving ends dropped at once
    EXPECT_TRUE(eventually([&] { return !a11y::window_scan_entry(window).has_value(); }, 30s));
    EXPECT_TRUE(peer_->wait_line(R"("event": "action", "path": "/acts/second")"));
}

// The CLI's lines for one run of `args`.
std::vector<nlohmann::json> cli_lines(std::vector<std::string> args) {
    args.insert(args.begin(), BRIND_A11Y_CLI);
    auto out = brind::process::run({.argv = args}, std::chrono::seconds(60), nullptr);
    EXPECT_TRUE(out.has_value());
    std::vector<nlohmann::json> lines;
    if (!out) return lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out->out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(nlohmann::json::parse(out->out.substr(start, nl - start)));
    return lines;
}

TEST_F(Acting, TheCliInvokesAndRunsSequences) {
    const std::string window = std::to_string(windows_.at("acts"));
    auto invoked = cli_lines({"invoke", window, "Second", "button"});
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0]["found"]["name"], "Second");
    EXPECT_EQ(invoked[0]["word"], "invoked");
    auto typed = cli_lines({"type", window, "Field", "from the cli"});
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0]["typed"], true);
    auto sequence = cli_lines({"--repeat", "2", "sequence", window, "Second", "Plain button"});
    ASSERT_EQ(sequence.size(), 2u);
    for (const auto& run : sequence) {
        ASSERT_EQ(run["steps"].size(), 2u) << run.dump();
        EXPECT_EQ(run["steps"][1]["acted"], "invoked");
    }
}

TEST_F(Acting, AWindowGoneBeforeTheWalkReleasesItsClaim) {
    constexpr std::uint32_t k_gone = 0x3fffff;
    auto r = a11y_test::claimed_request<a11y::ListRequest>(k_gone, engaged_facts());
    auto [tx, rx] = runtime::make_channel<a11y::ListReply>();
    r.reply = std::move(tx);
    ASSERT_TRUE(a11y::start_list_worker(std::move(r)));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0].has_value());
    EXPECT_EQ(got[0].error().message(), a11y::k_window_gone);
    EXPECT_FALSE(a11y::window_scan_entry(k_gone).has_value());
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(SlowApplication, AListThatRunsOutOfTimeMarksTheWindowAndItsWorkerEndsSoon) {
    A11Y_NEED_DESK();
    a11y::reset_window_scan_table_for_tests();
    std::string failure;
    auto peer = Peer::start({"/usr/bin/python3", a11y_test::crafted_app_path(), "sluggish"}, failure);
    ASSERT_TRUE(peer) << failure;
    ASSERT_TRUE(a11y_test::wait_for_application(peer->pid(), "Crafted sluggish", 60s));
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    const auto facts = engaged_facts();
    const std::size_t threads_before = thread_count();

    auto claim = a11y::claim_window_scan(peer->window(), facts);
    ASSERT_TRUE(claim.has_value());
    auto [tx, rx] = runtime::make_channel<a11y::ListReply>();
    a11y::ListRequest r;
    r.guard = std::move(claim->guard);
    r.window = peer->window();
    r.cancel = claim->cancel;
    r.facts = facts;
    r.reply = std::move(tx);
    ASSERT_TRUE(a11y::start_list_worker(std::move(r)));
    // Every call answers after 0.7 s, inside the call limit: the walk takes longer than the
    // tools' 5 s wait.
    auto got = rx.recv_for(5s);
    EXPECT_EQ(got.status, runtime::RecvStatus::timeout);
    a11y::mark_window_scan_timed_out(peer->window(), claim->cancel);
    auto refused = a11y::claim_window_scan(peer->window(), facts);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), a11y::k_window_scan_busy_text);
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, 10s));
    EXPECT_TRUE(a11y::window_scan_entry(peer->window())->timed_out);
    clock.advance(a11y::k_scan_block_time);
    auto later = a11y::claim_window_scan(peer->window(), facts);
    EXPECT_TRUE(later.has_value());
    runtime::set_clock_for_tests(nullptr);
    a11y::reset_window_scan_table_for_tests();
}

TEST(SlowApplication, TheCliMarksTheWindowAndRefusesItsNextRequest) {
    A11Y_NEED_DESK();
    std::string failure;
    auto peer = Peer::start({"/usr/bin/python3", a11y_test::crafted_app_path(), "sluggish"}, failure);
    ASSERT_TRUE(peer) << failure;
    ASSERT_TRUE(a11y_test::wait_for_application(peer->pid(), "Crafted sluggish", 60s));
    auto lines = cli_lines({"--repeat", "2", "list", std::to_string(peer->window())});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "no answer in time");
    EXPECT_EQ(lines[1]["error"], a11y::k_window_scan_busy_text);
}

}  // namespace acting_cases
