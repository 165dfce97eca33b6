// The settings record commands: their rules, their failures and their locking.
#include "settings_harness.hpp"

#include "fixtures/kill_points.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

using namespace brind;
using brind::testing::SettingsHarness;
using nlohmann::json;

namespace {

// A record as the setup sequence leaves it: loaded and normalised.
state::Settings loaded_settings() {
    state::Settings s = state::normalize_settings(state::fresh_settings());
    s.theme = "dark";
    s.workspace_dir = "/home/u/work";
    return s;
}

json save_args(json extra = json::object()) {
    json a = {{"provider", "brindlemarsh"}, {"model", "gpt-6-astra"}, {"maxIterations", 40}};
    a.update(extra);
    return a;
}

json file_record(const SettingsHarness& h) {
    return json::parse(brind::testing::read_text(h.file("settings.json")));
}

json live_record(SettingsHarness& h) { return json::parse(state::serialize_settings(h.state().settings->snapshot())); }

}  // namespace

TEST(SettingsCommands, SaveSettingsAppliesAndNormalises) {
    struct Case {
        const char* what;
        json args;
        json expected;  // members of the answer; null stands for "absent or null"
    };
    const std::vector<Case> cases = {
        {"no iterations stores one", save_args({{"maxIterations", 0}}), {{"maxIterations", 1}}},
        {"too many iterations are capped", save_args({{"maxIterations", 5000}}), {{"maxIterations", 1000}}},
        {"texts are trimmed", save_args({{"provider", " brindlemarsh "}, {"model", "  gpt-6-luna "}}),
         {{"provider", "brindlemarsh"}, {"model", "gpt-6-luna"}}},
        {"a base address for the gateway is kept", save_args({{"baseUrl", " http://127.0.0.1:9/v1 "}}),
         {{"baseUrl", "http://127.0.0.1:9/v1"}}},
        {"a missing base address clears it", save_args(), {{"baseUrl", nullptr}}},
        {"another provider loses the base address",
         save_args({{"provider", "openai"}, {"model", "gpt-5.4"}, {"baseUrl", "http://127.0.0.1:9/v1"}}),
         {{"provider", "openai"}, {"baseUrl", nullptr}}},
        {"a null theme keeps the stored one", save_args({{"theme", nullptr}}), {{"theme", "dark"}}},
        {"the theme is stored untrimmed", save_args({{"theme", " light "}}), {{"theme", " light "}}},
        {"an empty working folder clears it", save_args({{"workspaceDir", ""}}), {{"workspaceDir", nullptr}}},
        {"an absent working folder keeps it", save_args(), {{"workspaceDir", "/home/u/work"}}},
        {"modes and efforts are mapped", save_args({{"agentMode", "PLAN"}, {"reasoningEffort", "minimal"}}),
         {{"agentMode", "plan"}, {"reasoningEffort", "low"}}},
        {"permission is normalised", save_args({{"permission", " Sandbox "}}), {{"permission", "workspace"}}},
        {"flags are stored", save_args({{"fusion", true}, {"keepRunningInTray", false}}),
         {{"fusion", true}, {"keepRunningInTray", false}}},
    };
    for (const auto& c : cases) {
        brind::testing::ScopedEnv env;
        env.set("OPENAI_API_KEY", nullptr);
        state::Settings start = loaded_settings();
        start.base_url = "http://127.0.0.1:1/old";
        SettingsHarness h(start);
        auto r = h.call("save_settings", c.args);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.value;
        for (const auto& [key, want] : c.expected.items()) {
            json got = r.value.contains(key) ? json(r.value[key]) : json();
            EXPECT_EQ(got, want) << c.what << ": " << key;
        }
        EXPECT_EQ(json(r.value), file_record(h)) << c.what;
        EXPECT_EQ(json(r.value), live_record(h)) << c.what;
    }
}

TEST(SettingsCommands, BlankApprovalFollowsThePermission) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"full", "full"}, {"", "full"}, {"weird", "full"}, {"workspace", "ask"}, {"PROJECT", "ask"}, {"sandbox", "ask"},
    };
    for (const auto& [permission, approval] : cases) {
        state::Settings start = loaded_settings();
        start.approval = "";
        SettingsHarness h(start);
        auto r = h.call("save_settings", save_args({{"permission", permission}}));
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["approval"], approval) << "permission '" << permission << "'";
    }
}

TEST(SettingsCommands, ApprovalLevelsAndReplyLengths) {
    SettingsHarness h(loaded_settings());
    for (const auto& [level, stored] : std::vector<std::pair<std::string, std::string>>{
             {"  Full-ACCESS ", "full"}, {"APPROVE-FOR-ME", "auto"}, {"yolo", "full"}, {"never", "ask"}, {"", "ask"}}) {
        auto r = h.call("set_approval", {{"level", level}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["approval"], stored) << level;
        EXPECT_EQ(file_record(h)["approval"], stored) << level;
    }

    auto ok = h.call("set_reply_length", {{"length", "long"}});
    ASSERT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ok.value, nullptr);
    EXPECT_EQ(file_record(h)["replyLength"], "long");
    const json before = live_record(h);
    for (const char* bad : {"Short", " medium", "tiny"}) {
        auto r = h.call("set_reply_length", {{"length", bad}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, std::string(bad) + " is not one of the answer lengths");
    }
    EXPECT_EQ(live_record(h), before);
    EXPECT_EQ(file_record(h), before);

    auto off = h.call("set_diagrams", {{"on", false}});
    ASSERT_TRUE(off.ok) << off.value;
    EXPECT_EQ(h.call("get_settings").value["diagrams"], false);
    EXPECT_EQ(file_record(h)["diagrams"], false);
}

TEST(SettingsCommands, BadArgumentsChangeNothing) {
    SettingsHarness h(loaded_settings());
    ASSERT_TRUE(h.call("set_diagrams", {{"on", true}}).ok);
    const json before = file_record(h);
    auto wrong = h.call("set_diagrams", {{"on", "no"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(wrong.value.get<std::string>().starts_with("invalid args `on` for command `set_diagrams`")) << wrong.value;
    auto missing = h.call("save_settings", {{"provider", "openai"}, {"model", "m"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.get<std::string>().find("maxIterations") != std::string::npos) << missing.value;
    EXPECT_EQ(file_record(h), before);
    EXPECT_EQ(live_record(h), before);
}

namespace {

// The four writing commands, each with a change from the loaded record.
const std::vector<std::pair<std::string, json>>& writing_calls() {
    static const std::vector<std::pair<std::string, json>> calls = {
        {"save_settings", save_args({{"theme", "sepia"}})},
        {"set_approval", {{"level", "full"}}},
        {"set_diagrams", {{"on", false}}},
        {"set_reply_length", {{"length", "long"}}},
    };
    return calls;
}

// Runs every writing command against a folder where settings.json cannot be written; each
// must fail and leave memory as it was. Returns a description of the first fault, or "".
std::string expect_every_write_refused(SettingsHarness& h) {
    const json before = live_record(h);
    for (const auto& [name, args] : writing_calls()) {
        auto r = h.call(name, args);
        if (r.ok) return name + " reported success";
        if (!r.value.is_string() || r.value.get<std::string>().empty()) return name + " gave no error text";
        if (live_record(h) != before) return name + " changed the live settings";
    }
    return "";
}

}  // namespace

TEST(SettingsCommands, AFailedWriteChangesNeitherMemoryNorFile) {
    SettingsHarness h(loaded_settings());
    std::filesystem::create_directory(h.file("settings.json"));
    EXPECT_EQ(expect_every_write_refused(h), "");
    EXPECT_TRUE(std::filesystem::is_directory(h.file("settings.json")));
    // The answer says what failed and why: the rename, and the system's reason beneath it.
    for (const auto& [name, args] : writing_calls()) {
        const std::string text = h.call(name, args).value.get<std::string>();
        EXPECT_TRUE(text.starts_with("rename ")) << text;
        EXPECT_TRUE(text.ends_with("settings.json: Is a directory (os error 21)")) << text;
    }
}

// settings.json that cannot be read is the user's: when it cannot be kept aside either, every
// save is refused and the file stays as it is; once it can be, the save keeps it aside first.
TEST(SettingsCommands, ADamagedFileThatCannotBeKeptAsideIsNeverWrittenOver) {
    struct FixedClock {
        runtime::ManualClock clock{1'700'000'000'000ULL};
        FixedClock() { runtime::set_clock_for_tests(&clock); }
        ~FixedClock() { runtime::set_clock_for_tests(nullptr); }
    } fixed;
    SettingsHarness h(loaded_settings());
    const std::string damaged = "{\"theme\": \"mine\", broken";
    std::ofstream(h.file("settings.json"), std::ios::binary) << damaged;
    // The one name the copy would take is taken.
    const auto blocker = h.file("settings.json.damaged-1700000000000");
    std::filesystem::create_directory(blocker);
    const json before = live_record(h);
    for (const auto& [name, args] : writing_calls()) {
        auto r = h.call(name, args);
        EXPECT_FALSE(r.ok) << name;
        const std::string text = r.value.get<std::string>();
        EXPECT_TRUE(text.starts_with("settings.json cannot be read and could not be kept aside, so it was not written "
                                     "over. Move it out of the data folder or repair it, then try again: "))
            << text;
        EXPECT_EQ(brind::testing::read_text(h.file("settings.json")), damaged) << name;
        EXPECT_EQ(live_record(h), before) << name;
    }
    std::filesystem::remove(blocker);
    auto saved = h.call("set_diagrams", {{"on", false}});
    EXPECT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(brind::testing::read_text(blocker), damaged);
    EXPECT_EQ(file_record(h)["diagrams"], false);
}

// Every text a save stores has a bound no user reaches; errors quote an argument only in part.
TEST(SettingsCommands, TextsAreBoundedAndEchoedCut) {
    SettingsHarness h(loaded_settings());
    ASSERT_TRUE(h.call("set_diagrams", {{"on", true}}).ok);
    const std::vector<std::tuple<std::string, std::size_t, std::string>> bounds = {
        {"provider", 1000, ""}, {"model", 1000, ""},        {"baseUrl", 4096, ""},         {"theme", 200, ""},
        {"permission", 200, ""}, {"workspaceDir", 4096, "/"}, {"agentMode", 200, ""}, {"reasoningEffort", 200, ""},
    };
    for (const auto& [key, most, prefix] : bounds) {
        const json before = file_record(h);
        auto r = h.call("save_settings", save_args({{key, prefix + std::string(most + 1 - prefix.size(), 'x')}}));
        EXPECT_FALSE(r.ok) << key;
        EXPECT_EQ(r.value, key + " is too long: at most " + std::to_string(most) + " characters.");
        EXPECT_TRUE(file_record(h) == before) << key;
        // Characters are counted, not bytes.
        auto fits = h.call("save_settings", save_args({{key, prefix + std::string(most - prefix.size(), 'x')}}));
        EXPECT_TRUE(fits.ok) << key;
        auto wide = h.call("save_settings", save_args({{key, prefix + [&] {
                                                            std::string s;
                                                            for (std::size_t i = prefix.size(); i < most; ++i) s += "é";
                                                            return s;
                                                        }()}}));
        EXPECT_TRUE(wide.ok) << key;
    }
    ASSERT_TRUE(h.call("save_settings", save_args({{"theme", "dark"}})).ok);

    const std::string huge(5'000'000, 'z');
    const std::string cut = std::string(100, 'z') + "\u2026";
    auto length = h.call("set_reply_length", {{"length", huge}});
    EXPECT_EQ(length.value, cut + " is not one of the answer lengths");
    auto typed = h.call("set_diagrams", {{"on", huge}});
    EXPECT_EQ(typed.value,
              "invalid args `on` for command `set_diagrams`: invalid type: string \"" + cut + "\", expected a boolean");
    auto key = h.call("save_api_key", {{"provider", huge}, {"key", "k"}});
    EXPECT_EQ(key.value, cut + " is not a provider this app can connect.");
    EXPECT_EQ(h.call("get_settings").value["theme"], "dark");
}

TEST(SettingsCommands, AReadOnlyDataFolderRefusesEveryWrite) {
    SettingsHarness h(loaded_settings());
    ASSERT_TRUE(state::save_settings_file(h.data_dir(), h.state().settings->snapshot()));
    const std::string file_before = brind::testing::read_text(h.file("settings.json"));

    if (::geteuid() != 0) {
        std::filesystem::permissions(h.data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(expect_every_write_refused(h), "");
        std::filesystem::permissions(h.data_dir(), std::filesystem::perms::owner_all);
    } else {
        // Root writes anywhere: the commands run in a child that has become the unprivileged
        // test user, for whom the folder (root's, 0755) is read-only.
        const passwd* user = ::getpwnam("brind-test");
        if (!user) GTEST_SKIP() << "no user brind-test (scripts/setup creates it)";
        for (auto p = h.data_dir(); p != p.root_path(); p = p.parent_path()) {
            if (p.filename().string().starts_with("brind-settings"))
                std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            std::string fault = "could not become brind-test";
            if (::setgid(user->pw_gid) == 0 && ::setuid(user->pw_uid) == 0) fault = expect_every_write_refused(h);
            (void)!::write(fds[1], fault.data(), fault.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string fault;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) fault.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(fault, "");
    }
    EXPECT_EQ(brind::testing::read_text(h.file("settings.json")), file_before);
}

// Eight threads, each the only writer of one field, interleave 1,000 changes through the five
// commands. A change applied to a copy taken before another thread's change and published
// after it would lose that change; at the end every field holds its writer's last value, and
// file and memory hold the same record.
TEST(SettingsCommands, OverlappingChangesAreNeverLost) {
    SettingsHarness h(loaded_settings());
    constexpr int k_threads = 8;
    constexpr int k_changes_each = 125;
    const std::array<std::string, 3> approvals = {"full", "auto", "ask"};
    const std::array<std::string, 3> lengths = {"short", "medium", "long"};

    // Thread t's change number i, and the field and value it leaves.
    auto change = [&](int t, int i) -> std::pair<std::string, json> {
        switch (t) {
            case 0: return {"save_settings", save_args({{"theme", "theme-" + std::to_string(i)}})};
            case 1: return {"save_settings", save_args({{"workspaceDir", "/w/" + std::to_string(i)}})};
            case 2: return {"save_settings", save_args({{"fastMode", i % 2 == 0}})};
            case 3: return {"save_settings", save_args({{"keepRunningInTray", i % 2 == 1}})};
            case 4: return {"set_approval", {{"level", approvals[i % 3]}}};
            case 5: return {"set_diagrams", {{"on", i % 2 == 0}}};
            case 6: return {"set_reply_length", {{"length", lengths[i % 3]}}};
            default: return {"get_settings", json::object()};
        }
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_changes_each; ++i) {
                auto [name, args] = change(t, i);
                if (!h.call(name, args).ok) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    const int last = k_changes_each - 1;
    const json live = live_record(h);
    EXPECT_EQ(live, file_record(h));
    EXPECT_EQ(live["theme"], "theme-" + std::to_string(last));
    EXPECT_EQ(live["workspaceDir"], "/w/" + std::to_string(last));
    EXPECT_EQ(live["fastMode"], last % 2 == 0);
    EXPECT_EQ(live["keepRunningInTray"], last % 2 == 1);
    EXPECT_EQ(live["approval"], approvals[last % 3]);
    EXPECT_EQ(live["diagrams"], last % 2 == 0);
    EXPECT_EQ(live["replyLength"], lengths[last % 3]);
}

// A writer killed at any moment leaves settings.json whole: the old record or the new one.
// The writer (tests/programs/settings_rewriter) is killed before, halfway through and after
// each write, fsync and rename of a round (see tests/fixtures/kill_points.hpp).
TEST(SettingsCommands, AKilledWriterLeavesAWholeFile) {
    namespace kp = brind::testing::kill_points;
    brind::testing::TempDir dir("brind-kill"), records("brind-kill-records");
    state::Settings a = loaded_settings(), b = loaded_settings();
    a.theme = std::string(4096, 'a');
    b.theme = std::string(8192, 'b');
    ASSERT_TRUE(state::save_settings_file(dir.path(), a));
    const std::string text_a = state::settings_file_text(a), text_b = state::settings_file_text(b);
    std::ofstream(records.path() / "a.json", std::ios::binary) << text_a;
    std::ofstream(records.path() / "b.json", std::ios::binary) << text_b;
    process::SpawnOptions writer;
    writer.argv = {BRIND_SETTINGS_REWRITER, dir.path().string(), (records.path() / "a.json").string(),
                   (records.path() / "b.json").string()};
    writer.err = process::SpawnOptions::Stdio::inherit;

    std::string problem;
    const auto events = kp::trace(writer, dir.path(), problem);
    ASSERT_FALSE(events.empty()) << problem;
    std::size_t written = 0;
    for (const auto& e : events)
        if (e.kind == "write" && e.file.starts_with("settings.json")) written += e.bytes;
    ASSERT_EQ(written, text_a.size() + text_b.size()) << "a write of settings.json went by unseen";
    kp::Writer served(writer, dir.path());
    for (const auto& point : kp::points_of(events)) {
        ASSERT_EQ(served.kill_at(point), "");
        const std::string now = brind::testing::read_text(dir.path() / "settings.json");
        ASSERT_TRUE(now == text_a || now == text_b) << "killed " << point.describe() << ": " << now.size() << " bytes";
        ASSERT_TRUE(state::parse_settings_text(now)) << "killed " << point.describe();
    }
}

// Normalisation asks the credential store for the key of a provider it does not know.
TEST(KeyringSettingsCommands, AProviderWithoutAnyKeyFallsBackToTheGateway) {
    if (const char* v = std::getenv("BRIND_TEST_KEYRING"); !v || v != std::string("1"))
        GTEST_SKIP() << "needs scripts/test_keyring";
    struct Case {
        const char* provider;
        const char* env;  // OLLAMA_API_KEY, or null
        const char* stored_provider;
        const char* stored_model;
    };
    const std::vector<Case> cases = {
        {"nosuch", nullptr, "brindlemarsh", "gpt-6-astra"},
        {"ollama", nullptr, "brindlemarsh", "gpt-6-astra"},
        {"ollama", "ollama-key", "ollama", "llama"},
        {"openai", nullptr, "openai", "llama"},
    };
    for (const auto& c : cases) {
        SettingsHarness h(loaded_settings());
        h.env().set("OLLAMA_API_KEY", c.env);
        h.env().set("OPENAI_API_KEY", nullptr);
        auto r = h.call("save_settings", save_args({{"provider", c.provider}, {"model", "llama"}}));
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["provider"], c.stored_provider) << c.provider;
        EXPECT_EQ(r.value["model"], c.stored_model) << c.provider;
    }
}
