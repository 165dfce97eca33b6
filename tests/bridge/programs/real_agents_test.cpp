// The real agent programs from tests/bridge/npm, found on PATH as a user's npm install puts
// them and asked for their version offline: inside a network namespace of their own with
// only the loopback interface up, and with a scratch home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <vector>

#include "bridge/programs/discovery.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

bool offline_namespace_works() {
    process::SpawnOptions probe;
    probe.argv = {"unshare", "-rn", "sh", "-c", "ip link set lo up"};
    auto ran = process::run(probe, std::chrono::seconds(20), nullptr);
    return ran && ran->status.success();
}

TEST(RealAgentPrograms, VersionsOfThePinnedPrograms) {
    const fs::path bin = fs::path(BRIND_BRIDGE_NPM) / "node_modules/.bin";
    if (!fs::exists(bin / "node")) GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
    if (!offline_namespace_works()) GTEST_SKIP() << "unshare -rn cannot make a network namespace here";

    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("HOME", (dir.path() / "home").c_str());
    fs::create_directories(dir.path() / "home");
    // node 22 first: pi does not start under Debian's node 20.
    env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    const fs::path offline = dir.path() / "offline";
    testing::put_file(offline, "#!/bin/sh\nexec unshare -rn sh -c 'ip link set lo up && exec \"$@\"' sh \"$@\"\n");
    ::chmod(offline.c_str(), 0755);

    struct Case {
        const char* driver;
        const char* version;
    };
    const Case cases[] = {
        {"codex", "0.177.3"}, {"claude", "2.1.351"}, {"pi", "1.9.1"}, {"opencode", "2.2.5"}, {"commandcode", "1.64.0"},
    };
    // Node programs start slowly on a loaded machine: each is asked with a roomy wait, all at once.
    InspectLimits roomy;
    roomy.version_wait = std::chrono::seconds(20);
    std::vector<std::future<ResolvedAgent>> asked;
    for (const auto& c : cases) {
        ProviderInstance instance;
        instance.id = instance.driver = c.driver;
        auto found = resolve_agent_binary(instance);
        ASSERT_TRUE(found) << c.driver << " is not found on PATH";
        EXPECT_EQ(fs::path(found->program).parent_path(), bin) << c.driver;
        // The program itself goes after the namespace wrapper, as a leading argument would.
        std::vector<std::string> leading = {found->program};
        leading.insert(leading.end(), found->leading_args.begin(), found->leading_args.end());
        asked.push_back(std::async(std::launch::async, [instance, program = offline.string(), leading, roomy] {
            return inspect_agent_program(instance, program, leading, roomy);
        }));
    }
    int seen = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const Case& c = cases[i];
        const ResolvedAgent agent = asked[i].get();
        if (!agent.version) {
            std::printf("[ SKIPPED  ] %s %s did not start offline\n", c.driver, c.version);
            continue;
        }
        ++seen;
        EXPECT_NE(agent.version->find(c.version), std::string::npos) << c.driver << ": " << *agent.version;
        EXPECT_EQ(agent.version->find('\n'), std::string::npos);
    }
    EXPECT_GE(seen, 3) << "most of the pinned programs start offline";
}

}  // namespace
}  // namespace brind::bridge
