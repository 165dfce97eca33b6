// Updating an agent program with stand-in updaters: the last lines of what it printed, its
// errors, the five-minute limit (shortened) with the group killed, and one update of a
// command at a time.

#include "bridge/providers/provider_jobs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/group_checks.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "fixtures/eventually.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace pf = provider_fixture;
using PuJson = nlohmann::json;

// bin/pi answers --version and runs "update self" as the mode file says.
struct UpdateMachine : pf::CheckMachine {
    std::filesystem::path mode = dir.path() / "mode", log = dir.path() / "update.log";
    UpdateMachine() {
        pf::put_program(bin / "pi", "#!/bin/sh\n"
                                    "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
                                    "echo \"start $(/bin/date +%s%N) $$ $*\" >> '" + log.string() + "'\n"
                                    "case \"$(/bin/cat '" + mode.string() + "')\" in\n"
                                    "ten) for i in 1 2 3 4 5 6 7 8 9 10; do echo \"  line $i  \"; echo; done ;;\n"
                                    "stderr) echo 'only on stderr' >&2; exit 3 ;;\n"
                                    "silent) exit 1 ;;\n"
                                    "both) echo out; echo err >&2 ;;\n"
                                    "hang) /bin/sleep 1000 & echo \"grandchild $!\" >> '" + log.string() + "'; /bin/sleep 1000 ;;\n"
                                    "slow) /bin/sleep 0.5 ;;\n"
                                    "esac\n"
                                    "echo \"end $(/bin/date +%s%N) $$\" >> '" + log.string() + "'\n");
        const auto path = state::app_data_dir() / k_providers_file_name;
        std::filesystem::create_directories(path.parent_path());
        testing::put_file(path, provider_list_text({pf::pi_instance("pi")}));
    }
    void set_mode(const char* m) { testing::put_file(mode, m); }
    std::vector<std::vector<std::string>> log_lines() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> words;
            std::istringstream ws(line);
            for (std::string w; ws >> w;) words.push_back(w);
            out.push_back(words);
        }
        return out;
    }
};

TEST(ProviderUpdate, OutputAndErrors) {
    UpdateMachine m;
    struct Case {
        const char* mode;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"ten", true, "line 7\nline 8\nline 9\nline 10"},
        {"stderr", false, "only on stderr"},
        {"silent", false, "The update did not finish."},
        {"both", true, "out\nerr"},
        {"none", true, ""},
    };
    for (const Case& c : cases) {
        m.set_mode(c.mode);
        auto got = bridge_update_job("pi");
        ASSERT_EQ(got.has_value(), c.ok) << c.mode;
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.text) << c.mode;
    }
    // The program's own updater ran with its arguments.
    EXPECT_EQ(m.log_lines().at(0).at(3), "update");
    EXPECT_EQ(m.log_lines().at(0).at(4), "self");

    auto unknown = bridge_update_job("nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "nobody is not set up in Providers.");
}

TEST(ProviderUpdate, AnUpdateDropsTheStatusesOfItsDriver) {
    UpdateMachine m;
    m.set_mode("none");
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        for (const char* id : {"pi", "pi-2", "codex"}) {
            CachedStatus c;
            c.status.instance.id = id;
            c.status.instance.driver = std::string(id) == "codex" ? "codex" : "pi";
            cache.by_instance[id] = c;
        }
    }
    ASSERT_TRUE(bridge_update_job("pi"));
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    EXPECT_EQ(cache.by_instance.size(), 1u);
    EXPECT_TRUE(cache.by_instance.contains("codex"));
}

TEST(ProviderUpdate, AHangIsKilledWithItsGrandchild) {
    UpdateMachine m;
    m.set_mode("hang");
    auto got = bridge_update_job("pi", std::chrono::milliseconds(1'000));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "The update took longer than 5 minutes and was stopped.");
    pid_t leader = 0, grandchild = 0;
    for (const auto& words : m.log_lines()) {
        if (words.at(0) == "start") leader = std::stoi(words.at(2));
        if (words.at(0) == "grandchild") grandchild = std::stoi(words.at(1));
    }
    ASSERT_GT(leader, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(leader); }));
    EXPECT_TRUE(testing::eventually([&] {
        const char s = testing_groups::proc_state(grandchild);
        return s == 0 || s == 'Z';
    }));
}

TEST(ProviderUpdate, TwoUpdatesRunOneAfterTheOther) {
    UpdateMachine m;
    m.set_mode("slow");
    std::thread other([] { (void)bridge_update_job("pi"); });
    ASSERT_TRUE(bridge_update_job("pi"));
    other.join();
    std::vector<std::pair<std::string, long long>> events;
    for (const auto& words : m.log_lines()) events.emplace_back(words.at(0), std::stoll(words.at(1)));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "start");
    EXPECT_EQ(events[1].first, "end");
    EXPECT_EQ(events[2].first, "start");
    EXPECT_EQ(events[3].first, "end");
    EXPECT_LE(events[1].second, events[2].second);
}

}  // namespace
}  // namespace brind::bridge
