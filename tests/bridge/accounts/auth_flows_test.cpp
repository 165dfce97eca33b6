// Terminal sign-in flows on a real pseudo-terminal with the stand-in login program: how they
// end, what reaches the page on the way, keys, pastes, fits and cancels, and the cancel marks.

#include "bridge/accounts/auth_flows.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "bridge/accounts/auth_fixture.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/registry.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"

namespace brind::bridge {
namespace {

namespace af = auth_fixture;
using AfJson = nlohmann::json;

std::uint32_t afl_start(af::AuthEvents& events, const pty::Command& command, std::string instance = "inst") {
    auto flow = start_terminal_sign_in_flow(events.post(), instance, command, 80, 24);
    EXPECT_TRUE(flow.has_value()) << (flow ? "" : flow.error().long_form());
    return flow.value_or(0);
}

// Every data event of the flow comes before its one end event.
void afl_expect_one_end_last(af::AuthEvents& events, std::uint32_t flow) {
    const auto all = events.of_flow(flow);
    ASSERT_FALSE(all.empty());
    std::size_t ends = 0;
    for (const auto& e : all) ends += e.name == "bridge-auth-end";
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(all.back().name, "bridge-auth-end");
}

TEST(BridgeAuthFlows, HowTerminalFlowsEnd) {
    testing::LocalHttpServer vendor;
    vendor.server.Get("/device/WXYZ-4821", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("approved", "text/plain");
    });
    vendor.start();
    const std::string failed(k_auth_failed_text);
    struct Case {
        const char* mode;
        bool ok;
        std::string message;  // exact, or a prefix when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases{
        {"device", true, "Signed in."},
        {"noisy", false,
         failed + "\nstep 27 working\nstep 28 working\nstep 29 working\nerror: network unreachable\nplease try again"},
        {"silent", false, failed},
        {"signal", false, failed + "\nabout to stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        af::AuthEvents events;
        pty::Command command = af::login_command(c.mode);
        command.set_env("STAND_IN_LOGIN_VENDOR", vendor.base());
        const std::uint32_t flow = afl_start(events, command);
        const AfJson end = events.wait_end(flow);
        ASSERT_FALSE(end.is_null());
        EXPECT_EQ(end["instance"], "inst");
        EXPECT_EQ(end["ok"], c.ok);
        EXPECT_EQ(end["message"], c.message);
        afl_expect_one_end_last(events, flow);
        EXPECT_FALSE(sign_in_flow_registered(flow));
        if (std::string(c.mode) == "device") {
            // The page sees the code as the program coloured it.
            EXPECT_NE(events.data(flow).find("\x1b[1;33mWXYZ-4821\x1b[0m"), std::string::npos) << events.data(flow);
        }
    }
}

TEST(BridgeAuthFlows, TheEndDropsTheInstancesCachedStatus) {
    {
        StatusCache& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance["cached-inst"] = CachedStatus{};
        cache.by_instance["other-inst"] = CachedStatus{};
    }
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("silent"), "cached-inst");
    ASSERT_FALSE(events.wait_end(flow).is_null());
    StatusCache& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    EXPECT_FALSE(cache.by_instance.contains("cached-inst"));
    EXPECT_TRUE(cache.by_instance.contains("other-inst"));
    cache.by_instance.erase("other-inst");
}

TEST(BridgeAuthFlows, ACharacterCutBetweenReadsWaitsForItsLastByte) {
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("split"));
    ASSERT_TRUE(events.wait_data(flow, "caf"));
    // The program sends the rest only once it is told to, so the two halves are two reads.
    ASSERT_TRUE(sign_in_flow_input(flow, "go\r").has_value());
    const AfJson end = events.wait_end(flow);
    EXPECT_EQ(end["message"], "Signed in.");
    std::vector<std::string> chunks;
    for (const auto& e : events.of_flow(flow))
        if (e.name == "bridge-auth-data") chunks.push_back(e.payload["data"]);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], "caf");
    EXPECT_EQ(chunks[1].rfind("\u00e9 ok", 0), 0u) << chunks[1];
    EXPECT_EQ(events.data(flow).find("\xef\xbf\xbd"), std::string::npos);  // no U+FFFD
}

TEST(BridgeAuthFlows, PastesUpToTheLimitAndResizesClamped) {
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("size"));
    // Too large is refused whole, before the flow is looked up.
    const std::string over(k_auth_paste_limit + 1, 'a');
    for (std::uint32_t id : {flow, 987'654u}) {
        auto refused = sign_in_flow_input(id, over);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "That paste is too large.");
    }
    // 65,536 bytes are written: a line the program reads and answers.
    std::string exact(k_auth_paste_limit - 1, 'b');
    exact += "\r";
    // The terminal keeps at most 4,095 bytes of a line being edited and drops the rest; what
    // counts here is that the whole paste is written and the program goes on reading.
    EXPECT_TRUE(sign_in_flow_input(flow, exact).has_value());
    EXPECT_TRUE(sign_in_flow_input(flow, "\r").has_value());
    ASSERT_TRUE(events.wait_data(flow, "size: 24 80"));

    ASSERT_TRUE(sign_in_flow_resize(flow, 5, 1).has_value());
    ASSERT_TRUE(sign_in_flow_input(flow, "\r").has_value());
    ASSERT_TRUE(events.wait_data(flow, "size: 4 20")) << events.data(flow).substr(0, 400);
    ASSERT_TRUE(sign_in_flow_resize(flow, 1000, 999).has_value());
    ASSERT_TRUE(sign_in_flow_input(flow, "\r").has_value());
    ASSERT_TRUE(events.wait_data(flow, "size: 200 400"));

    ASSERT_TRUE(sign_in_flow_input(flow, "quit\r").has_value());
    EXPECT_EQ(events.wait_end(flow)["message"], "Signed in.");
    // After the end nothing reaches the flow any more.
    for (auto result : {sign_in_flow_input(flow, "x"), sign_in_flow_resize(flow, 80, 24)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "The sign-in terminal is no longer available.");
    }
    end_sign_in_flow(flow);
    EXPECT_FALSE(sign_in_flow_marked_cancelled(flow));
    afl_expect_one_end_last(events, flow);
}

TEST(BridgeAuthFlows, ACancelEndsTheFlowOnceAndLeavesNoMark) {
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("hang"));
    ASSERT_TRUE(events.wait_data(flow, "waiting"));
    end_sign_in_flow(flow);
    const AfJson end = events.wait_end(flow);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["message"], "Sign-in cancelled.");
    afl_expect_one_end_last(events, flow);
    EXPECT_FALSE(sign_in_flow_marked_cancelled(flow));
    // A second cancel of the ended flow leaves no mark either, and sends nothing.
    end_sign_in_flow(flow);
    EXPECT_FALSE(sign_in_flow_marked_cancelled(flow));
    EXPECT_EQ(events.of_flow(flow).back().name, "bridge-auth-end");
    afl_expect_one_end_last(events, flow);
}

TEST(BridgeAuthFlows, AProcessLeftHoldingTheTerminalNeitherDelaysTheEndNorOutlivesIt) {
    af::AuthEvents events;
    const auto started = std::chrono::steady_clock::now();
    const std::uint32_t flow = afl_start(events, af::login_command("grandchild"));
    ASSERT_TRUE(events.wait_data(flow, "left "));
    const AfJson end = events.wait_end(flow);
    ASSERT_FALSE(end.is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(end["ok"], false);
    const std::string data = events.data(flow);
    const pid_t left = std::stoi(data.substr(data.find("left ") + 5));
    EXPECT_TRUE(testing::eventually([&] {
        const char state = testing_groups::proc_state(left);
        return state == 0 || state == 'Z';
    }));
    afl_expect_one_end_last(events, flow);
}

TEST(BridgeAuthFlows, APastedKeyIsMaskedInTheEndMessageOnly) {
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("echo_key"));
    ASSERT_TRUE(events.wait_data(flow, "API key:"));
    const std::string key = "sk-0123456789abcdef0123456789abcdef01234";  // 40 characters
    ASSERT_EQ(key.size(), 40u);
    ASSERT_TRUE(sign_in_flow_input(flow, key + "\r").has_value());
    const AfJson end = events.wait_end(flow);
    const std::string message = end["message"];
    EXPECT_EQ(message.find(key), std::string::npos) << message;
    EXPECT_NE(message.find("The key \u2022\u2022\u2022\u2022\u2022\u2022 is not valid."), std::string::npos) << message;
    // The terminal itself showed what it echoed.
    EXPECT_NE(events.data(flow).find(key), std::string::npos);
}

TEST(BridgeAuthFlows, KeysReachTheTerminalInTheOrderTheyWereQueued) {
    af::AuthEvents events;
    const std::uint32_t flow = afl_start(events, af::login_command("echo_key"));
    ASSERT_TRUE(events.wait_data(flow, "API key:"));
    const std::string keys = "qwertyuiop\r";
    std::vector<SignInInput> queued;
    for (char c : keys) {
        auto input = queue_sign_in_flow_input(flow, std::string(1, c));
        ASSERT_TRUE(input.has_value());
        queued.push_back(std::move(*input));
    }
    // The writes start last first, each on a thread of its own, as blocking jobs may.
    std::vector<std::thread> writers;
    for (auto it = queued.rbegin(); it != queued.rend(); ++it)
        writers.emplace_back([input = *it]() mutable { EXPECT_TRUE(input.write().has_value()); });
    for (auto& w : writers) w.join();
    const AfJson end = events.wait_end(flow);
    EXPECT_NE(end["message"].get<std::string>().find("The key qwertyuiop is not valid."), std::string::npos) << end.dump();
}

TEST(BridgeAuthFlows, ACancelOfANumberNotGivenOutYetMarksNothing) {
    af::AuthEvents events;
    // Flows that fail to start their agent at once, up to a number cancelled before it was
    // given out: that flow ends as itself, not as cancelled.
    const DriverSpec row = *find_driver_spec("copilot");
    InstanceLaunch launch;
    launch.program = "/nonexistent/agent";
    std::vector<std::uint32_t> started{start_agent_sign_in_flow(events.post(), "many", row, launch, "m")};
    const std::uint32_t future = started.front() + 40;
    end_sign_in_flow(future);
    EXPECT_FALSE(sign_in_flow_marked_cancelled(future));
    while (started.back() < future) started.push_back(start_agent_sign_in_flow(events.post(), "many", row, launch, "m"));
    ASSERT_EQ(started.back(), future);
    for (std::size_t i = 1; i < started.size(); ++i) EXPECT_EQ(started[i], started[i - 1] + 1);  // consecutive numbers
    for (std::uint32_t id : started) ASSERT_FALSE(events.wait_end(id).is_null()) << id;
    const AfJson end = events.wait_end(future);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["message"].get<std::string>().rfind(std::string(row.name) + " sign-in failed: Could not start ", 0), 0u)
        << end.dump();
    EXPECT_FALSE(sign_in_flow_marked_cancelled(future));
}

}  // namespace
}  // namespace brind::bridge
