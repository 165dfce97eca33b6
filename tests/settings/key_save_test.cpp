// Saving an API key while the credential store does not answer (as it does not while an
// unlock prompt waits for the user): the call answers when the store does, and every other
// command is served meanwhile. The store is a stand-in that owns the Secret Service's name on
// a private bus of the test's own and never replies.
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "commands/commands_commands.hpp"
#include "mcp/mcp_commands.hpp"
#include "settings/settings_commands.hpp"
#include "platform/dbus.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"

#include "fixtures/read_until.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

using namespace brind;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto k_wait = 60s;

// A session bus on which nothing can be started: only what the test puts there runs on it.
struct PrivateBus {
    brind::testing::TempDir dir{"brind-bus"};
    std::unique_ptr<process::Child> daemon;
    std::string address;

    PrivateBus() {
        const auto conf = dir.path() / "bus.conf";
        std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)"
                            << dir.path().string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
        process::SpawnOptions opts;
        opts.argv = {"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"};
        auto child = process::spawn(opts);
        if (!child) return;
        daemon = std::move(*child);
        process::UniqueFd out = daemon->take_stdout();
        std::string line = brind::testing::read_until(out.get(), "\n", 30s);
        address = line.substr(0, line.find('\n'));
    }
};

// libdbus keeps the session bus address it first read, so every test of the process shares
// one private bus; it goes when the process ends.
PrivateBus& shared_bus() {
    static PrivateBus bus;
    return bus;
}

std::future<shell::ReplyOutcome> invoke(commands::Dispatcher& d, const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto future = promise->get_future();
    shell::Invocation call{name, std::move(args), "main",
                           shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(d.dispatch_invoke(std::move(call)));
    return future;
}

bool answered(std::future<shell::ReplyOutcome>& f) { return f.wait_for(k_wait) == std::future_status::ready; }

}  // namespace

// Owns the Secret Service's name on the bus and never answers: a store whose unlock prompt
// waits for the user.
Result<std::unique_ptr<dbus::Connection>> silent_store() {
    auto holder = TRY(dbus::Connection::open_session());
    auto request = dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName");
    dbus::Writer w(request);
    w.string("org.freedesktop.secrets").uint32(4);  // do not queue
    auto owned = TRY(holder->call(request, w, 10s));
    if (dbus::Reader(owned).uint32().value_or(0) != 1) return fail("the stand-in must own the name");
    return holder;
}

TEST(KeySaveBlockingStore, SaveAnswersWhenTheStoreDoesAndOtherCommandsAreServedMeanwhile) {
    PrivateBus& bus = shared_bus();
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    brind::testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
    secret_store::configure_shared({});  // the next store call connects to this bus

    auto holder = silent_store();
    ASSERT_TRUE(holder) << holder.error().long_form();

    commands::Dispatcher d(runtime::spawn);
    settings::register_settings_commands(d);
    commands::register_commands_commands(d);
    mcp::register_mcp_commands(d);
    // More saves than the command pool has workers, all waiting on the store at once.
    std::vector<std::future<shell::ReplyOutcome>> saves;
    for (std::size_t i = 0; i <= runtime::worker_count(); ++i)
        saves.push_back(invoke(d, "save_api_key", {{"provider", "openai"}, {"key", "sk-held-" + std::to_string(i)}}));
    auto asked = (*holder)->wait_for([](const dbus::Message& m) { return m.member() == "OpenSession"; }, k_wait);
    ASSERT_TRUE(asked && *asked) << "the store was never asked";
    for (auto& save : saves) EXPECT_EQ(save.wait_for(0s), std::future_status::timeout) << "answered before the store";

    // A synchronous command on this (main) thread and an asynchronous one on the workers.
    brind::testing::TempDir project;
    auto cancel = invoke(d, "connectors_cancel_sign_in", json::object());
    auto hints = invoke(d, "project_safety_hints", {{"path", project.path().string()}});
    ASSERT_TRUE(answered(cancel) && answered(hints));
    EXPECT_TRUE(cancel.get().ok);
    EXPECT_TRUE(hints.get().ok);
    for (auto& save : saves) EXPECT_EQ(save.wait_for(0s), std::future_status::timeout);

    // The store goes away without an answer: every save fails with the store's message.
    holder->reset();
    for (auto& save : saves) {
        ASSERT_TRUE(answered(save));
        auto outcome = save.get();
        EXPECT_FALSE(outcome.ok);
        const std::string text = outcome.value.get<std::string>();
        EXPECT_TRUE(text.starts_with(secret_store::k_access_prefix) || text.starts_with(secret_store::k_failure_prefix))
            << text;
    }
    secret_store::configure_shared({});
}

// Clearing a key and saving a custom provider with its key wait for the store just as saving a
// key does: the synchronous handlers return to the main loop at once, which serves the next
// command while the store is silent.
TEST(KeySaveBlockingStore, ClearAndCustomProviderSaveLeaveTheMainThreadFree) {
    PrivateBus& bus = shared_bus();
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    brind::testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
    brind::testing::TempDir home("brind-keys-data");
    env.set("XDG_DATA_HOME", home.path().c_str());
    secret_store::configure_shared({});
    auto holder = silent_store();
    ASSERT_TRUE(holder) << holder.error().long_form();

    auto services = std::make_shared<commands::Services>(commands::Services{.data_dir = home.path() / "data"});
    commands::Dispatcher d(runtime::spawn, services);
    settings::register_settings_commands(d);
    mcp::register_mcp_commands(d);
    // Each dispatch runs on this thread, as a synchronous command does on the main loop: a
    // handler that waited for the store would not return before the store gave up.
    auto clear = invoke(d, "clear_api_key", {{"provider", "openai"}});
    auto save = invoke(d, "save_custom_provider",
                       {{"provider", {{"id", ""}, {"name", "Mine"}, {"baseUrl", "https://llm.example/v1"}}},
                        {"key", "sk-mine-12345"}});
    auto asked = (*holder)->wait_for([](const dbus::Message& m) { return m.member() == "OpenSession"; }, k_wait);
    ASSERT_TRUE(asked && *asked) << "the store was never asked";
    EXPECT_EQ(clear.wait_for(0s), std::future_status::timeout) << "clear_api_key answered before the store";
    EXPECT_EQ(save.wait_for(0s), std::future_status::timeout) << "save_custom_provider answered before the store";
    auto cancel = invoke(d, "connectors_cancel_sign_in", json::object());
    ASSERT_TRUE(answered(cancel));
    EXPECT_TRUE(cancel.get().ok);

    holder->reset();
    ASSERT_TRUE(answered(clear) && answered(save));
    EXPECT_TRUE(clear.get().ok);  // a store that cannot be reached has no key to delete
    auto saved = save.get();
    EXPECT_FALSE(saved.ok);  // the provider is saved, its key is not
    const std::string text = saved.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(secret_store::k_access_prefix) || text.starts_with(secret_store::k_failure_prefix))
        << text;
    secret_store::configure_shared({});
}
