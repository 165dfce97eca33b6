// The ACP probe and its parts with real child processes: the two output readers, the side
// commands of the sign-in and usage checks, and the probe itself against the stand-in agent
// (tests/programs/stand_in_acp.py) with shortened waits.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/acp/acp_probe.hpp"
#include "bridge/programs/registry.hpp"
#include "fixtures/error_of.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "bridge/group_checks.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;
using AcpProbeJson = nlohmann::json;
using namespace std::chrono_literals;
using testing::error_of;

const fs::path k_acp_stand_in = fs::path(BRIND_TEST_PROGRAMS) / "stand_in_acp.py";

// A shell child whose standard output is the returned pipe.
struct AcpShellChild {
    explicit AcpShellChild(const std::string& script, bool piped_input = false) {
        process::SpawnOptions options;
        options.argv = {"/bin/sh", "-c", script};
        if (piped_input) options.in = process::SpawnOptions::Stdio::pipe;
        options.err = process::SpawnOptions::Stdio::null;
        auto spawned = process::spawn(std::move(options));
        if (spawned) {
            child = std::move(*spawned);
            out = child->take_stdout();
        }
    }
    std::unique_ptr<process::Child> child;
    process::UniqueFd out;
};

std::vector<std::string> acp_all_lines(const std::string& script) {
    AcpShellChild sh(script);
    auto [sender, receiver] = runtime::make_channel<std::string>();
    std::thread reader(read_stdout_lines, std::move(sh.out), std::move(sender));
    std::vector<std::string> lines;
    for (;;) {
        auto got = receiver.recv_until(std::chrono::steady_clock::now() + 30s);
        if (got.status != runtime::RecvStatus::value) break;
        lines.push_back(std::move(*got.value));
    }
    reader.join();
    return lines;
}

TEST(AcpReaders, LinesAreCappedCutAndEndedAsTheyCome) {
    const auto long_line = acp_all_lines("head -c 10485760 /dev/zero | tr '\\0' a; printf '\\nshort\\n'");
    ASSERT_EQ(long_line.size(), 2u);
    EXPECT_EQ(long_line[0].size(), process::k_json_line_cap);
    EXPECT_EQ(long_line[0].find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(long_line[1], "short");
    EXPECT_EQ(acp_all_lines("printf 'one\\r\\n\\ntwo\\nlast'"), (std::vector<std::string>{"one", "", "two", "last"}));
    EXPECT_EQ(acp_all_lines("printf 'caf\\303\\n\\377x\\n'"), (std::vector<std::string>{"caf\xef\xbf\xbd", "\xef\xbf\xbdx"}));
}

TEST(AcpReaders, TheWholeOutputIsCappedAndSentOnceAtTheEnd) {
    AcpShellChild sh("head -c 614400 /dev/zero | tr '\\0' b; printf '\\377'; read _", true);
    // The child keeps its output open until its input ends: nothing may arrive before.
    auto [sender, receiver] = runtime::make_channel<std::string>();
    std::thread(read_whole_output, std::move(sh.out), std::move(sender)).detach();
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 300ms).status, runtime::RecvStatus::timeout);
    sh.child->close_stdin();
    auto got = receiver.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(got.status, runtime::RecvStatus::value);
    EXPECT_EQ(got.value->size(), k_probe_output_cap);
    EXPECT_EQ(got.value->find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 30s).status, runtime::RecvStatus::closed);
}

TEST(AcpReaders, ADroppedReceiverStopsTheLineReaderAndClosesThePipe) {
    AcpShellChild sh("while :; do echo tick || exit 7; done");
    ASSERT_TRUE(sh.child);
    std::thread reader;
    {
        auto [sender, receiver] = runtime::make_channel<std::string>();
        reader = std::thread(read_stdout_lines, std::move(sh.out), std::move(sender));
        ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 30s).status, runtime::RecvStatus::value);
    }
    reader.join();  // ends at the next line
    // With the pipe closed the writer's next echo fails and it exits.
    auto status = sh.child->wait_until(std::chrono::steady_clock::now() + 30s, nullptr);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((**status).code == 7 || (**status).signal) << (**status).to_string();
}

TEST(AcpSignIn, MethodsFromAuthMethods) {
    const AcpProbeJson methods = AcpProbeJson::parse(R"([
        {"id": "opencode-login", "name": "Sign in", "description": "Run `opencode auth login` here"},
        {"id": "api-key_login"},
        {"id": "same", "name": "same"},
        {"id": "t", "_meta": {"terminal-auth": {}}},
        {"id": "t2", "type": "terminal", "args": ["login", 3, "--web"]},
        {"id": "env", "type": "env_var", "name": "Key"},
        {"id": 5, "name": "numeric"},
        {"id": "other", "description": "use `npx other login`"},
        {"id": "ünicode-x"},
        {"id": " - "}
    ])");
    const auto got = acp_sign_in_methods(methods, "opencode");
    const std::vector<SignInMethod> expected{
        {"opencode-login", "Sign in", "Run `opencode auth login` here", "terminal", {"auth", "login"}},
        {"api-key_login", "Api key login", "", "agent", {}},
        {"same", "Same", "", "agent", {}},
        {"t", "T", "", "terminal", {}},
        {"t2", "T2", "", "terminal", {"login", "--web"}},
        {"other", "Other", "use `npx other login`", "agent", {}},
        {"ünicode-x", "Ünicode x", "", "agent", {}},
        {" - ", "", "", "agent", {}},
    };
    EXPECT_EQ(got, expected);
}

TEST(AcpSignIn, VersionGate) {
    for (const char* yes : {"1.1.11", "1.1.12-beta", "1.2.0", "v1.1.11", " V1.1.11+build.5 ", "1.1.11.9"})
        EXPECT_TRUE(antigravity_usage_supported(std::string(yes))) << yes;
    for (const char* no : {"2.0", "1.1.11-rc1", "1.1.10", "1.1", "1.x.20", "", "99999999999999999999.0.0"})
        EXPECT_FALSE(antigravity_usage_supported(std::string(no))) << no;
    EXPECT_FALSE(antigravity_usage_supported(std::nullopt));
}

TEST(AcpSignIn, UsageAnswersBecomeWindows) {
    const std::int64_t now = 1'700'000'000'000;
    const auto windows = [&](const char* text) {
        auto limits = antigravity_usage_from_text(text, now);
        return limits ? usage_limits_json(*limits) : nlohmann::ordered_json("none");
    };
    const auto one = windows(R"({"num_turns":0,"command":{"data":{"groups":[{"name":"Gemini Models","buckets":[
        {"window":"5h","remaining_fraction":0.25},
        {"window":"weekly","remaining_fraction":1,"reset_time":"2026-01-02T03:04:05Z"},
        {"window":"daily","name":"Daily","id":"d1","remaining_fraction":-0.5},
        {"window":"5h","remaining_fraction":"0.5"}]},
        {"buckets":[{"window":7,"remaining_fraction":0.5}]}]}}})");
    ASSERT_TRUE(one.is_object()) << one.dump();
    const auto& w = one["windows"];
    ASSERT_EQ(w.size(), 4u) << one.dump();
    EXPECT_EQ(w[0]["id"], "Gemini-session");
    EXPECT_EQ(w[0]["kind"], "session");
    EXPECT_EQ(w[0]["label"], "5-hour \u00b7 Gemini");
    EXPECT_EQ(w[0]["usedPercent"], 75.0);
    EXPECT_EQ(w[0]["windowDurationMins"], 300);
    EXPECT_FALSE(w[0].contains("resetsAt") && !w[0]["resetsAt"].is_null());
    EXPECT_EQ(w[1]["usedPercent"], 0.0);
    EXPECT_EQ(w[1]["windowDurationMins"], 10080);
    EXPECT_EQ(w[1]["resetsAt"], "2026-01-02T03:04:05.000Z");
    EXPECT_EQ(w[2]["id"], "d1");
    EXPECT_EQ(w[2]["label"], "Daily \u00b7 Gemini");
    EXPECT_EQ(w[2]["usedPercent"], 100.0);
    EXPECT_EQ(w[3]["id"], "Models-other");
    EXPECT_EQ(w[3]["label"], "Limit \u00b7 Models");

    EXPECT_EQ(windows("Loading...\r\n{\"num_turns\":0,\"command\":{\"data\":{\"groups\":[]}}}\n")["windows"],
              nlohmann::ordered_json::array())
        << "the first line that parses";
    for (const char* unsupported : {R"({"num_turns":1,"command":{"data":{"groups":[]}}})",
                                    R"({"num_turns":0.0,"command":{"data":{"groups":[]}}})",
                                    R"({"num_turns":-0,"command":{"data":{"groups":[]}}})", R"({"num_turns":0})", "[1]"})
        EXPECT_EQ(windows(unsupported)["unavailable"]["reason"], "unsupported") << unsupported;
    EXPECT_EQ(windows("not json at all"), "none");
}

// The side commands through the stand-in: what it printed, its arguments, and the group gone.
class AcpSideCommands : public ::testing::Test {
protected:
    ProbeRequest request(const std::string& output, const char* side = "print") {
        ProbeRequest r;
        r.program = "/usr/bin/python3";
        r.leading_args = {k_acp_stand_in.string()};
        r.cwd = dir_.path().string();
        r.env = {{"STAND_IN_ACP_LOG", log_.string()}, {"STAND_IN_ACP_OUTPUT", output}, {"STAND_IN_ACP_SIDE", side}};
        return r;
    }
    std::vector<AcpProbeJson> logged() {
        std::vector<AcpProbeJson> entries;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) entries.push_back(AcpProbeJson::parse(line));
        return entries;
    }
    // Every process the stand-in runs as has ended.
    void expect_groups_gone() {
        for (const auto& entry : logged()) {
            if (!entry.contains("pgid")) continue;
            EXPECT_FALSE(testing_groups::group_alive(entry["pgid"].get<pid_t>())) << entry.dump();
        }
    }
    testing::TempDir dir_;
    fs::path log_ = dir_.path() / "log.jsonl";
    testing::ScopedEnv env_;
};

TEST_F(AcpSideCommands, DeepSeekKeyStatus) {
    env_.set("DEEPSEEK_API_KEY", nullptr);
    const ProviderAuth key{.status = "authenticated", .label = "DeepSeek API key"};
    ProbeRequest with_key = request("[]");
    with_key.env.emplace_back("DeepSeek_API_Key", "sk-1");
    EXPECT_EQ(deepseek_key_status(with_key).label, key.label);
    EXPECT_TRUE(logged().empty()) << "a key among the pairs runs nothing";

    struct Case {
        const char* output;
        const char* side;
        const char* status;
    } cases[] = {
        {R"([{"id":"deepseek","connections":[]}])", "print", "unauthenticated"},
        {R"([{"id":"deepseek"},{"id":"deepseek","connections":[{"type":"api"}]}])", "print", "authenticated"},
        {R"({"id":"deepseek","connections":[1]})", "print", "unauthenticated"},
        {"Error: not configured", "print", "unknown"},
        {R"([{"id":"deepseek","connections":[1]}])", "bad_bytes", "unknown"},
        {R"([{"id":"deepseek","connections":[1]}])", "hang", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.side);
        ProbeRequest r = request(c.output, c.side);
        r.env.emplace_back("deepseek_api_key", "   ");  // blank: does not decide
        const auto started = std::chrono::steady_clock::now();
        const ProviderAuth auth = deepseek_key_status(r, 1500ms);
        EXPECT_EQ(auth.status, c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
    bool saw_args = false;
    for (const auto& entry : logged())
        if (entry.contains("argv"))
            saw_args = entry["argv"] == AcpProbeJson({"auth", "list", "--format", "json"}) || saw_args;
    EXPECT_TRUE(saw_args);
    expect_groups_gone();

    env_.set("DEEPSEEK_API_KEY", "sk-env");
    EXPECT_EQ(deepseek_key_status(request("[]")).status, "authenticated");
}

TEST_F(AcpSideCommands, AntigravityUsageReadsThroughTheCappedReader) {
    const char* answer = R"({"num_turns":0,"command":{"data":{"groups":[{"name":"G","buckets":[{"window":"5h","remaining_fraction":0.5}]}]}}})";
    ProbeRequest r = request(answer, "bad_bytes");
    r.agent_args = {"--model", "x", "--app-data-dir=/data/agy", "--app-data-dir", "/other"};
    const UsageLimits limits = antigravity_usage(r, 5s);
    ASSERT_EQ(limits.windows.size(), 1u) << "a bad byte before the answer no longer empties it";
    EXPECT_EQ(limits.windows[0].used_percent, 50.0);
    bool saw_args = false;
    for (const auto& entry : logged())
        if (entry.contains("argv"))
            saw_args = entry["argv"] == AcpProbeJson({"--app-data-dir", "/data/agy", "-p", "/usage",
                                                      "--output-format", "json"});
    EXPECT_TRUE(saw_args);

    const UsageLimits hung = antigravity_usage(request(answer, "hang"), 1s);
    ASSERT_TRUE(hung.unavailable);
    EXPECT_EQ(hung.unavailable->reason, "probeFailed");
    EXPECT_EQ(hung.unavailable->message, "Antigravity could not read usage.");
    expect_groups_gone();
}

// The probe against the stand-in agent of a row.
class AcpProbe : public AcpSideCommands {
protected:
    Result<ProbeReport> probe(const char* row_id, const char* agent, const std::string& init, const std::string& session,
                              std::chrono::milliseconds wait = 20s) {
        ProbeRequest r = request("[]");
        r.env.emplace_back("STAND_IN_ACP_AGENT", agent);
        r.env.emplace_back("STAND_IN_ACP_INIT", init);
        r.env.emplace_back("STAND_IN_ACP_SESSION", session);
        return probe_acp_agent(*find_driver_spec(row_id), r, AcpProbeWaits{.session = wait, .close = 3s, .command = 5s});
    }
    std::vector<std::string> lines_in() {
        std::vector<std::string> methods;
        for (const auto& entry : logged())
            if (entry.contains("in")) {
                const auto message = AcpProbeJson::parse(entry["in"].get<std::string>());
                methods.push_back(message.value("method", "answer"));
            }
        return methods;
    }
};

TEST_F(AcpProbe, AHealthyAgentIsReadFromItsAnswers) {
    const auto report = probe("gemini", "normal", R"({"protocolVersion":1,
        "agentInfo":{"name":"x","version":"1.2.0"},
        "agentCapabilities":{"sessionCapabilities":{"close":{}},"auth":{"logout":{}}},
        "authMethods":[{"id":"oauth","name":"Google","description":"Run `gemini login`"}]})",
                              R"({"sessionId":"s-9","_meta":{"antigravity":{"tier":{"name":"Pro"}}},
        "models":{"currentModelId":"a","availableModels":[{"modelId":"a","name":"A","description":"first"},{"modelId":"b","_meta":{"reasoningEfforts":[{"value":"max"}]}}]},
        "configOptions":[{"id":"t","category":"thought_level","currentValue":"default","options":[{"value":"default"},{"value":"low"},{"value":"high"}]}]})");
    ASSERT_TRUE(report) << error_of(report);
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->auth_label, "Pro");
    EXPECT_EQ(report->version, "1.2.0");
    EXPECT_TRUE(report->can_sign_out);
    ASSERT_EQ(report->sign_in_methods.size(), 1u);
    EXPECT_EQ(report->sign_in_methods[0].kind, "terminal");
    EXPECT_EQ(report->sign_in_methods[0].args, std::vector<std::string>{"login"});
    ASSERT_EQ(report->models.size(), 2u);
    EXPECT_EQ(report->models[0], (BridgeModel{"a", "A", "first", {"low", "high"}, false}));
    EXPECT_EQ(report->models[1], (BridgeModel{"b", "b", "", {"max"}, false}));
    EXPECT_FALSE(report->usage_limits);
    // The close request follows the capabilities; the driver's own requests before it.
    EXPECT_EQ(lines_in(), (std::vector<std::string>{"initialize", "session/new", "session/close"}));
    expect_groups_gone();
}

TEST_F(AcpProbe, CloseMethodsFollowTheCapabilities) {
    struct Case {
        const char* caps;
        std::vector<std::string> lines;
    } cases[] = {
        {R"({"delete":true})", {"initialize", "session/new", "session/delete"}},
        {R"({"close":false})", {"initialize", "session/new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        fs::remove(log_);
        const auto report =
            probe("opencode", "normal", std::string(R"({"agentCapabilities":{"sessionCapabilities":)") + c.caps + "}}",
                  R"({"sessionId":"s"})");
        ASSERT_TRUE(report) << error_of(report);
        EXPECT_FALSE(report->can_sign_out);
        EXPECT_EQ(lines_in(), c.lines);
    }
}

TEST_F(AcpProbe, SignInAndOtherFailures) {
    const auto unsigned_in = probe("gemini", "normal", R"({"authMethods":[{"id":"k","type":"env_var"},{"id":"web"}]})",
                                   R"({"error":{"code":-32000,"message":"Authentication required"}})");
    ASSERT_TRUE(unsigned_in) << error_of(unsigned_in);
    EXPECT_EQ(unsigned_in->auth_status, "unauthenticated");
    EXPECT_FALSE(unsigned_in->auth_label);
    ASSERT_EQ(unsigned_in->sign_in_methods.size(), 1u);
    EXPECT_EQ(unsigned_in->sign_in_methods[0].id, "web");

    const auto broken = probe("gemini", "normal", "{}", R"({"error":{"code":-32603,"message":"catalog index broken"}})");
    EXPECT_EQ(error_of(broken), "Gemini CLI could not open a session: catalog index broken");
    expect_groups_gone();
}

TEST_F(AcpProbe, DeepSeekAsksForItsKeyAndLosesTheModelPrefix) {
    env_.set("DEEPSEEK_API_KEY", nullptr);
    const auto report = probe("deepseek", "normal", "{}",
                              R"({"sessionId":"s","models":{"availableModels":[{"modelId":"deepseek/chat-model"},{"modelId":"deepseek"}]}})");
    ASSERT_TRUE(report) << error_of(report);
    EXPECT_EQ(report->auth_status, "unauthenticated") << "the stand-in's auth list prints []";
    ASSERT_EQ(report->models.size(), 2u);
    EXPECT_EQ(report->models[0].value, "chat-model");
    EXPECT_EQ(report->models[0].label, "deepseek/chat-model");
    EXPECT_EQ(report->models[1].value, "deepseek");
}

TEST_F(AcpProbe, SilentExitingAndPipeHoldingAgentsEndAtTheirDeadline) {
    const auto silent = probe("gemini", "silent", "{}", "{}", 1500ms);
    EXPECT_EQ(error_of(silent), "Gemini CLI did not answer in time.");
    const auto gone = probe("gemini", "exit", "{}", "{}");
    EXPECT_EQ(error_of(gone), "Gemini CLI stopped before it answered.");
    // A grandchild in a session of its own keeps the pipe open after the agent is killed:
    // the probe still returns with its answer.
    const auto started = std::chrono::steady_clock::now();
    const auto held = probe("gemini", "grandchild", "{}", R"({"sessionId":"s"})");
    EXPECT_TRUE(held) << error_of(held);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    expect_groups_gone();
    // The grandchild is the test's to end.
    for (const auto& entry : logged())
        if (entry.contains("grandchild")) ::kill(entry["grandchild"].get<pid_t>(), SIGKILL);
}

}  // namespace
}  // namespace brind::bridge
