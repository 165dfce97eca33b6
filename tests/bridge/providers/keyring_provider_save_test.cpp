// Saving the provider list under a throwaway gnome-keyring (scripts/test_keyring), with the
// secret store cross-checked by secret-tool: the list is cleaned, its secrets stored or
// deleted, the file written whole (a damaged one kept aside first) and sessions that no
// enabled instance can serve closed.

#include <gtest/gtest.h>

#include "bridge/group_checks.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "bridge/providers/provider_jobs.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/keyring_mode.hpp"
#include "platform/process.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace pf = provider_fixture;
using KsJson = nlohmann::json;

// The secret as secret-tool finds it by the entry's lookup attributes; none when it finds none.
std::optional<std::string> ks_tool_lookup(std::string_view entry) {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/secret-tool", "lookup", "service", state::app_identifier(), "username", state::secret_account(entry),
              "target", "default"};
    auto r = process::run(std::move(o), std::chrono::seconds(60), nullptr);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
}

std::filesystem::path ks_list_path() { return state::app_data_dir() / k_providers_file_name; }

ProviderInstance ks_instance(std::string id, std::string driver, std::vector<EnvVar> env = {}) {
    ProviderInstance i;
    i.id = std::move(id);
    i.driver = std::move(driver);
    i.environment = std::move(env);
    return i;
}

TEST(KeyringProviderSave, CleaningAndSecrets) {
    REQUIRE_KEYRING();
    pf::CheckMachine m;
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/work/KEEP", "kept-secret"));
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/work/CLEARED", "cleared-secret"));
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/work/TURNED_PLAIN", "was-secret"));
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/gone/OLD", "old-secret"));
    // The previous file names the secrets a save may find stale.
    std::filesystem::create_directories(ks_list_path().parent_path());
    testing::put_file(ks_list_path(), provider_list_text({
        ks_instance("work", "codex", {{"KEEP", "", true}, {"CLEARED", "", true}, {"TURNED_PLAIN", "", true}}),
        ks_instance("gone", "claude", {{"OLD", "", true}}),
    }));

    std::vector<ProviderInstance> list{
        ks_instance("work", "codex",
                    {{"KEEP", std::string(k_masked_value), true},
                     {"CLEARED", "", true},
                     {"TURNED_PLAIN", "now plain", false},
                     {"NEW", "new-secret", true},
                     {" DUP ", "first", false},
                     {"DUP", "second", false},
                     {"9LIVES", "x", false},
                     {"HAS-HYPHEN", "x", false},
                     {"  ", "x", false}}),
        ks_instance("work", "claude"),                    // a later duplicate id
        ks_instance("9lives", "codex"),                   // begins with a digit
        ks_instance("has blank", "codex"),
        ks_instance(std::string(65, 'a'), "codex"),
        ks_instance(std::string(64, 'B') , "codex"),      // 64 bytes is fine
        ks_instance("Mixed_Case-1", "nonesuch"),          // no such driver
        ks_instance("gem1", "gemini"),
        ks_instance("gem2", "gemini"),                    // one instance of gemini only
    };
    list[7].home_path = "/somewhere";
    auto saved = bridge_save_providers_job(list);
    ASSERT_TRUE(saved) << saved.error().long_form();
    std::vector<std::string> ids;
    for (const auto& i : *saved) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"work", std::string(64, 'B'), "gem1"}));
    EXPECT_EQ((*saved)[2].home_path, "");
    const std::vector<EnvVar> shown{{"KEEP", std::string(k_masked_value), true},
                                    {"CLEARED", "", true},
                                    {"TURNED_PLAIN", "now plain", false},
                                    {"NEW", std::string(k_masked_value), true},
                                    {"DUP", "second", false}};
    EXPECT_EQ((*saved)[0].environment, shown);

    EXPECT_EQ(ks_tool_lookup("bridge-env/work/KEEP"), "kept-secret");
    EXPECT_EQ(ks_tool_lookup("bridge-env/work/NEW"), "new-secret");
    EXPECT_EQ(ks_tool_lookup("bridge-env/work/CLEARED"), std::nullopt);
    EXPECT_EQ(ks_tool_lookup("bridge-env/work/TURNED_PLAIN"), std::nullopt);
    EXPECT_EQ(ks_tool_lookup("bridge-env/gone/OLD"), std::nullopt);

    // The file holds no secret, empty values in their place, and reads back the same list.
    const std::string file = testing::file_text(ks_list_path());
    EXPECT_EQ(file.find("new-secret"), std::string::npos);
    EXPECT_EQ(file.find("kept-secret"), std::string::npos);
    const KsJson written = KsJson::parse(file);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0]["environment"][0]["value"], "");
    EXPECT_EQ(written[0]["environment"][2]["value"], "now plain");

    // An empty list deletes every stored secret of the list before.
    ASSERT_TRUE(bridge_save_providers_job({}));
    EXPECT_EQ(testing::file_text(ks_list_path()), "[]");
    EXPECT_EQ(ks_tool_lookup("bridge-env/work/KEEP"), std::nullopt);
    EXPECT_EQ(ks_tool_lookup("bridge-env/work/NEW"), std::nullopt);
}

TEST(KeyringProviderSave, ADamagedFileIsKeptAsideByteForByte) {
    REQUIRE_KEYRING();
    pf::CheckMachine m;
    const std::string damaged = "[{\"id\": \"mine\", \"driver\": \"codex\",  // my notes\n";
    std::filesystem::create_directories(ks_list_path().parent_path());
    testing::put_file(ks_list_path(), damaged);
    ASSERT_TRUE(bridge_save_providers_job({ks_instance("codex", "codex")}));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(ks_list_path().parent_path()))
        if (e.path().filename().string().starts_with("bridge-providers.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::file_text(aside[0]), damaged);
    EXPECT_EQ(KsJson::parse(testing::file_text(ks_list_path())).size(), 1u);
    // A good file is simply replaced.
    ASSERT_TRUE(bridge_save_providers_job({}));
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(ks_list_path().parent_path()))
        count += e.path().filename().string().starts_with("bridge-providers.json.bad-");
    EXPECT_EQ(count, 1u);
}

TEST(KeyringProviderSave, ASessionWithoutAnEnabledInstanceIsClosed) {
    REQUIRE_KEYRING();
    pf::CheckMachine m;
    reset_live_bridge_sessions_for_tests();
    auto put = [](const std::string& chat, std::string driver) -> pid_t {
        BridgeSession s = new_bridge_session({.driver_id = std::move(driver)}, nullptr, {}, std::nullopt);
        auto command = scrub_agent_env("/bin/sleep", {"1000"});
        command.out = command.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(std::move(command));
        EXPECT_TRUE(child);
        const pid_t pid = (*child)->pid();
        s.child->value = std::shared_ptr<process::Child>(std::move(*child));
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign(chat, s);
        return pid;
    };
    const pid_t codex_pid = put("chat-codex", "codex");
    const pid_t claude_pid = put("chat-claude", "claude");
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance["x"] = CachedStatus{};
    }
    ProviderInstance off = ks_instance("codex", "codex");
    off.enabled = false;
    ASSERT_TRUE(bridge_save_providers_job({off, ks_instance("claude", "claude")}));
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(codex_pid); }));
    EXPECT_TRUE(testing_groups::group_alive(claude_pid));
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        EXPECT_FALSE(table.sessions.contains("chat-codex"));
        EXPECT_TRUE(table.sessions.contains("chat-claude"));
    }
    EXPECT_TRUE(provider_status_cache().by_instance.empty());
    reset_live_bridge_sessions_for_tests();
}

}  // namespace
}  // namespace brind::bridge
