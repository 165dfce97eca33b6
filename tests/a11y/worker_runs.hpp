#pragma once
// Running one acting worker the way the desktop tools do: the window claimed in the scan
// table, the worker started on its own thread, and every message of its channels gathered
// until they close.

#include "a11y/control_workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace a11y_test {

inline constexpr std::chrono::seconds k_worker_answer_limit{30};

// Every message of a channel until it closes (or the limit passes).
template <class T>
std::vector<T> drain(brind::runtime::Receiver<T>& rx, std::chrono::seconds limit = k_worker_answer_limit) {
    std::vector<T> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = rx.recv_for(end - std::chrono::steady_clock::now());
        if (got.status != brind::runtime::RecvStatus::value) return out;
        out.push_back(std::move(*got.value));
    }
}

template <class Request>
Request claimed_request(std::uint32_t window, const brind::a11y::DesktopFacts& facts) {
    Request r;
    r.window = window;
    auto claim = brind::a11y::claim_window_scan(window, facts);
    EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error().message());
    if (claim) {
        r.guard = std::move(claim->guard);
        r.cancel = claim->cancel;
    }
    r.facts = facts;
    return r;
}

inline brind::a11y::TypeReply run_type(brind::a11y::TypeRequest r, const std::string& name, const std::string& text) {
    auto [tx, rx] = brind::runtime::make_channel<brind::a11y::TypeReply>();
    r.reply = std::move(tx);
    r.wanted_name = name;
    r.text = text;
    EXPECT_TRUE(brind::a11y::start_type_worker(std::move(r)));
    auto got = drain(rx);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? brind::a11y::TypeReply(brind::fail("no reply")) : std::move(got.front());
}

struct InvokeSeen {
    std::vector<brind::a11y::ListedControl> found;
    std::vector<brind::a11y::InvokeOutcome> outcome;
};

// The invoke worker started; its outcome channel, and its found channel in `found`.
inline brind::runtime::Receiver<brind::a11y::InvokeOutcome> start_invoke(
    brind::a11y::InvokeRequest r, const std::string& name, std::optional<std::string> role,
    brind::runtime::Receiver<brind::a11y::ListedControl>& found) {
    auto [found_tx, found_rx] = brind::runtime::make_channel<brind::a11y::ListedControl>();
    auto [tx, rx] = brind::runtime::make_channel<brind::a11y::InvokeOutcome>();
    r.found = std::move(found_tx);
    r.reply = std::move(tx);
    r.wanted_name = name;
    r.wanted_role = std::move(role);
    EXPECT_TRUE(brind::a11y::start_invoke_worker(std::move(r)));
    found = std::move(found_rx);
    return std::move(rx);
}

inline InvokeSeen run_invoke(brind::a11y::InvokeRequest r, const std::string& name,
                             std::optional<std::string> role = std::nullopt) {
    brind::runtime::Receiver<brind::a11y::ListedControl> found_rx;
    auto rx = start_invoke(std::move(r), name, std::move(role), found_rx);
    InvokeSeen seen;
    seen.outcome = drain(rx);
    seen.found = drain(found_rx);
    return seen;
}

struct SequenceSeen {
    std::vector<brind::a11y::FoundMessage> found;
    std::vector<brind::a11y::StepReply> steps;
};

struct SequenceRun {
    brind::runtime::Receiver<brind::a11y::FoundMessage> found;
    brind::runtime::Receiver<brind::a11y::StepReply> steps;
    brind::runtime::CancelToken cancel, run_stop;
    SequenceSeen drain_all() {
        SequenceSeen s;
        s.steps = drain(steps);
        s.found = drain(found);
        return s;
    }
};

inline SequenceRun start_sequence(brind::a11y::SequenceRequest r, const std::vector<std::string>& names) {
    SequenceRun run;
    auto [found_tx, found_rx] = brind::runtime::make_channel<brind::a11y::FoundMessage>();
    auto [step_tx, step_rx] = brind::runtime::make_channel<brind::a11y::StepReply>();
    r.found = std::move(found_tx);
    r.step = std::move(step_tx);
    for (const auto& n : names) r.steps.push_back({n, std::nullopt});
    r.step_count = names.size();
    r.run_stop = brind::runtime::make_cancel_token();
    run.cancel = r.cancel;
    run.run_stop = r.run_stop;
    run.found = std::move(found_rx);
    run.steps = std::move(step_rx);
    EXPECT_TRUE(brind::a11y::start_sequence_worker(std::move(r)));
    return run;
}

}  // namespace a11y_test
