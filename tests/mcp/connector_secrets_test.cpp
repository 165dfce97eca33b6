// Connector secrets in a real, throwaway gnome-keyring: what adding stores, what the listing
// reads, and a locked collection. Suites named Keyring* run only through scripts/test_keyring.
#include "mcp/connector_listing.hpp"
#include "fixtures/keyring_mode.hpp"

#include "commands/dispatcher.hpp"
#include "fixtures/secret_collection.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/connector_sign_in.hpp"
#include "mcp/mcp_commands.hpp"
#include "state/credentials.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

using namespace brind;
using nlohmann::json;
namespace fx = brind::testing;

namespace {


std::optional<std::string> stored(const std::string& name) {
    auto read = state::read_secret_entry(name);
    return read ? *read : std::nullopt;
}

const nlohmann::ordered_json* listed(const nlohmann::ordered_json& list, std::string_view id) {
    for (const auto& e : list)
        if (e["id"] == id) return &e;
    return nullptr;
}

TEST(KeyringConnectorSecrets, AddingStoresTheFormsSecretsAndTheListingSeesThem) {
    REQUIRE_KEYRING();
    fx::TempDir tmp;
    const mcp::DataDir dir = tmp.path();
    ASSERT_TRUE(mcp::add_connector_record(dir, "github", {{"token", " ghp_1 "}}));
    ASSERT_TRUE(mcp::add_connector_record(dir, "custom-command",
                                          {{"name", "Keyed"}, {"command", "run"}, {"env_name", "API_KEY"}, {"env_value", "s3"}}));
    ASSERT_TRUE(mcp::add_connector_record(dir, "custom-command", {{"name", "Unkeyed"}, {"command", "run"}, {"env_name", "API_KEY"}}));
    ASSERT_TRUE(mcp::add_connector_record(dir, "custom-url", {{"name", "Open"}, {"url", "https://example.com/mcp"}}));
    ASSERT_TRUE(mcp::add_connector_record(dir, "notion", json::object()));
    EXPECT_EQ(stored("connector.github.token"), "ghp_1");
    EXPECT_EQ(stored("connector.keyed.API_KEY"), "s3");
    EXPECT_EQ(stored("connector.unkeyed.API_KEY"), std::nullopt);  // an empty value is not stored

    auto list = mcp::list_connectors(dir);
    struct Row {
        std::string id;
        bool has_secrets, signed_in;
    } rows[] = {{"github", true, false}, {"keyed", true, false}, {"unkeyed", false, false}, {"open", true, false},
                {"notion", false, false}};
    for (const auto& r : rows) {
        const auto* e = listed(list, r.id);
        ASSERT_TRUE(e) << r.id;
        EXPECT_EQ((*e)["hasSecrets"], r.has_secrets) << r.id;
        EXPECT_EQ((*e)["signedIn"], r.signed_in) << r.id;
    }

    // A token deleted outside the program, and a sign-in made meanwhile.
    ASSERT_TRUE(state::delete_secret_from_keyring("connector.github.token"));
    mcp::ConnectorSignIn record;
    record.access_token = "at";
    record.token_endpoint = "https://auth.example/token";
    record.client_id = "c";
    record.auth_method = "none";
    ASSERT_TRUE(mcp::save_connector_sign_in("notion", record));
    list = mcp::list_connectors(dir);
    EXPECT_EQ((*listed(list, "github"))["hasSecrets"], false);
    EXPECT_EQ((*listed(list, "notion"))["signedIn"], true);
    EXPECT_EQ((*listed(list, "notion"))["hasSecrets"], true);

    mcp::delete_connector_sign_in("notion");
    (void)state::delete_secret_from_keyring("connector.keyed.API_KEY");
}


// The page's side of the test: the main loop, with a timer that must keep firing while the
// listing waits on the store.
struct MainLoop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> ticks{0};
    std::atomic<bool> may_start{false};
    std::mutex mutex;  // guards outcome
    std::optional<shell::ReplyOutcome> outcome;
    ~MainLoop() { g_main_loop_unref(loop); }
};

// Runs in a keyring of its own (it locks the default collection for good).
TEST(KeyringLockedConnectors, StoreFailuresSayWhyAndTheListingNeverHoldsTheMainLoop) {
    REQUIRE_KEYRING();
    fx::TempDir tmp;
    const mcp::DataDir dir = tmp.path();
    ASSERT_TRUE(mcp::add_connector_record(dir, "github", {{"token", "ghp_1"}}));
    ASSERT_NO_FATAL_FAILURE(brind::testing::lock_default_collection());

    auto refused = mcp::add_connector_record(dir, "github", {{"token", "ghp_2"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "save the token in the credential store: Platform secure storage failure: "))
        << refused.error().message();
    EXPECT_EQ(mcp::load_connectors(dir).size(), 1u);  // the list is not written

    MainLoop main;
    std::vector<std::thread> workers;
    auto services = std::make_shared<commands::Services>();
    services->data_dir = dir;
    // The command pool: its task starts only once the main loop has turned a few times, so
    // an answer given on the main thread itself would come before any tick.
    commands::Dispatcher d(
        [&](std::function<void()> task) {
            workers.emplace_back([&main, task = std::move(task)] {
                while (!main.may_start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                task();
            });
        },
        services);
    mcp::register_mcp_commands(d);
    shell::Invocation call{"connectors_list", json::object(), "main", shell::Reply([&main](shell::ReplyOutcome o) {
                               {
                                   std::lock_guard lock(main.mutex);
                                   main.outcome = std::move(o);
                               }
                               g_idle_add(
                                   [](gpointer loop) -> gboolean {
                                       g_main_loop_quit(static_cast<GMainLoop*>(loop));
                                       return G_SOURCE_REMOVE;
                                   },
                                   main.loop);
                           })};
    ASSERT_TRUE(d.dispatch_invoke(std::move(call)));
    {
        std::lock_guard lock(main.mutex);
        EXPECT_FALSE(main.outcome) << "connectors_list was answered on the main thread";
    }
    const guint timer = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* m = static_cast<MainLoop*>(data);
            if (++m->ticks >= 3) m->may_start = true;
            return G_SOURCE_CONTINUE;
        },
        &main);
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        main.loop);
    g_main_loop_run(main.loop);
    g_source_remove(timer);
    g_source_remove(guard);
    main.may_start = true;
    for (auto& w : workers) w.join();

    EXPECT_GE(main.ticks.load(), 3);
    std::lock_guard lock(main.mutex);
    ASSERT_TRUE(main.outcome);
    ASSERT_TRUE(main.outcome->ok) << main.outcome->value.dump();
    ASSERT_EQ(main.outcome->value.size(), 1u);
    // A store that cannot be read counts the secret as missing; the listing itself never fails.
    EXPECT_EQ(main.outcome->value[0]["hasSecrets"], false);
    EXPECT_EQ(main.outcome->value[0]["state"], "starting");
}

}  // namespace
