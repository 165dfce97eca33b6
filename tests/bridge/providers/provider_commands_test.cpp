// The Providers screen's commands through the dispatcher: attached by the bridge, deferred on
// the blocking pool, their arguments refused by the command layer before any job runs.

#include "bridge/providers/provider_commands.hpp"

#include <gtest/gtest.h>

#include "bridge/page/bridge_commands.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace pf = provider_fixture;
using PcmJson = nlohmann::json;

TEST(ProviderCommands, AttachedDeferredAndTheirArguments) {
    pf::CheckMachine m;
    auto services = std::make_shared<commands::Services>();
    services->bridge = std::make_shared<BridgeServices>();
    services->bridge->checks = m.settings;
    services->bridge->usage.price_table_url = m.registry.url("/prices.json");  // never the public one
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); }, services};
    register_bridge_commands(dispatcher);
    for (const char* name : {"bridge_providers", "bridge_provider_limits", "bridge_models", "bridge_update",
                             "bridge_save_providers", "bridge_usage_summary"})
        EXPECT_EQ(dispatcher.attached_by(name), "bridge") << name;

    // A malformed instance is the command layer's error naming `list`; the file stays as it was.
    const auto path = state::app_data_dir() / k_providers_file_name;
    std::filesystem::create_directories(path.parent_path());
    testing::put_file(path, "[]");
    auto bad = testing::call_command(dispatcher, "bridge_save_providers", {{"list", PcmJson::parse(R"([{"driver":"codex"}])")}});
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("list"), std::string::npos) << bad.value.dump();
    EXPECT_EQ(testing::file_text(path), "[]");
    auto fraction = testing::call_command(dispatcher, "bridge_usage_summary", {{"days", 1}, {"offsetMinutes", 1.5}});
    EXPECT_FALSE(fraction.ok) << fraction.value.dump();

    auto saved = testing::call_command(dispatcher, "bridge_save_providers",
                                       {{"list", PcmJson::parse(R"([{"id":"pi","driver":"pi","environment":[]}])")}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value[0]["id"], "pi");
    auto statuses = testing::call_command(dispatcher, "bridge_providers", {{"refresh", nullptr}});
    ASSERT_TRUE(statuses.ok) << statuses.value.dump();
    ASSERT_TRUE(statuses.value.is_array());
    bool found = false;
    for (const auto& s : statuses.value) found |= s["instance"]["id"] == "pi" && s["status"] == "ready";
    EXPECT_TRUE(found) << statuses.value.dump();
    auto models = testing::call_command(dispatcher, "bridge_models", {{"agent", "pi"}});
    ASSERT_TRUE(models.ok) << models.value.dump();
    EXPECT_EQ(models.value.dump(), R"([{"value":"p/a","label":"A","description":"p","efforts":[],"fast":false}])");
    auto unknown = testing::call_command(dispatcher, "bridge_provider_limits", {{"agent", "nobody"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "nobody is not set up in Providers.");
    auto usage = testing::call_command(dispatcher, "bridge_usage_summary", {{"days", 7}, {"offsetMinutes", -60}});
    ASSERT_TRUE(usage.ok) << usage.value.dump();
    EXPECT_EQ(usage.value["resolution"], "day");
    EXPECT_EQ(usage.value["buckets"].size(), 7u);
}

}  // namespace
}  // namespace brind::bridge
