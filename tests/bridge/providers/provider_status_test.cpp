// The status commands' jobs over the loaded instance list: every instance at once in list
// order, one instance's limits, and the model list with its error texts.

#include "bridge/providers/provider_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/provider_check_fixture.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace pf = provider_fixture;
using PsJson = nlohmann::json;

void ps_write_list(const std::vector<ProviderInstance>& list) {
    const auto path = state::app_data_dir() / k_providers_file_name;
    std::filesystem::create_directories(path.parent_path());
    testing::put_file(path, provider_list_text(list));
}

// A pi instance whose stand-in follows a script of its own and logs to a log of its own.
ProviderInstance ps_pi_with_script(pf::CheckMachine& m, const std::string& id, PsJson script) {
    const auto script_path = m.dir.path() / (id + ".json");
    script["log"] = (m.dir.path() / (id + ".jsonl")).string();
    testing::put_file(script_path, script.dump());
    ProviderInstance i = pf::pi_instance(id);
    i.environment.push_back({"STAND_IN_PI_RPC", script_path.string(), false});
    return i;
}

TEST(ProviderStatusJobs, EveryInstanceAtOnceInListOrder) {
    pf::CheckMachine m;
    m.settings.pi_wait = std::chrono::milliseconds(3'000);
    const PsJson ready = PsJson::parse(R"({"delay_ms":600,"state":{"model":{"provider":"p","id":"a"}},
        "models":{"models":[{"provider":"p","id":"a"}]},"levels":{"levels":[]}})");
    std::vector<ProviderInstance> list;
    for (const char* id : {"pi-e", "pi-a", "pi-d", "pi-b", "pi-c"}) list.push_back(ps_pi_with_script(m, id, ready));
    list[2] = ps_pi_with_script(m, "pi-d", PsJson::parse(R"({"state":null})"));  // this probe fails
    list[4].enabled = false;
    ps_write_list(list);

    const std::vector<ProviderStatus> got = bridge_providers_job(false, false, m.settings);
    std::vector<std::string> ids, verdicts;
    for (const auto& s : got)
        if (s.instance.id.starts_with("pi-")) {  // the default instance of the detected pi aside
            ids.push_back(s.instance.id);
            verdicts.push_back(s.status);
        }
    EXPECT_EQ(ids, (std::vector<std::string>{"pi-e", "pi-a", "pi-d", "pi-b", "pi-c"}));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"ready", "ready", "warning", "ready", "disabled"}));

    // The probes overlapped: every probe had started before the first one answered.
    std::int64_t last_start = 0, first_end = INT64_MAX;
    for (const char* id : {"pi-e", "pi-a", "pi-b"}) {
        for (const auto& line : pf::read_json_lines(m.dir.path() / (std::string(id) + ".jsonl"))) {
            if (line.contains("start")) last_start = std::max(last_start, line["start"].get<std::int64_t>());
            if (line.contains("end")) first_end = std::min(first_end, line["end"].get<std::int64_t>());
        }
    }
    EXPECT_LT(last_start, first_end);
}

TEST(ProviderStatusJobs, LimitsAndModelsOfOneInstance) {
    pf::CheckMachine m;
    ProviderInstance off = pf::pi_instance("Off");
    off.enabled = false;
    ProviderInstance missing = pf::pi_instance("missing");
    missing.binary_path = "/nowhere/pi";
    ProviderInstance first = pf::pi_instance("twin");
    first.display_name = "First";
    ProviderInstance second = pf::pi_instance("twin");
    second.display_name = "Second";
    second.binary_path = "/nowhere/pi";
    ps_write_list({first, second, off, missing});

    // Unknown ids (ids compare exactly) probe nothing.
    for (const char* id : {"nobody", "TWIN"}) {
        auto limits = bridge_provider_limits_job(id, m.settings);
        ASSERT_FALSE(limits);
        EXPECT_EQ(limits.error().message(), std::string(id) + " is not set up in Providers.");
        auto models = bridge_models_job(id, false, m.settings);
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().message(), std::string(id) + " is not set up in Providers.");
    }
    EXPECT_EQ(m.pi_starts(), 0u);

    // The first of two instances with one id; a refresh within a minute starts it once.
    auto models = bridge_models_job("twin", true, m.settings);
    ASSERT_TRUE(models) << models.error().message();
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(bridge_model_json((*models)[0]).dump(),
              R"({"value":"p/a","label":"A","description":"p","efforts":[],"fast":false})");
    ASSERT_TRUE(bridge_models_job("twin", true, m.settings));
    EXPECT_EQ(m.pi_starts(), 1u);
    auto limits = bridge_provider_limits_job("twin", m.settings);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->name, "First");
    EXPECT_EQ(limits->status, "ready");

    auto not_there = bridge_models_job("missing", false, m.settings);
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().message(), "Nothing runs at that binary path. Check the path, then check again.");
    auto disabled = bridge_models_job("Off", false, m.settings);
    ASSERT_TRUE(disabled);
    EXPECT_TRUE(disabled->empty());
}

TEST(ProviderStatusJobs, ModelsOfAnInstanceThatIsNotSignedIn) {
    pf::CheckMachine m;
    // Signed out by its answer, yet it lists models: they are returned, the status says the rest.
    m.script_pi(PsJson::parse(R"({"state":{},"models":{"models":[]},"levels":{"levels":[]}})"));
    ps_write_list({pf::pi_instance("pi")});
    auto none = bridge_models_job("pi", false, m.settings);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Pi is not signed in. Open it once in a terminal and sign in, then check again.");
}

}  // namespace
}  // namespace brind::bridge
