#pragma once
// A scratch machine for the agent checks: HOME and PATH of its own with stand-in agent
// programs in bin/, a loopback npm registry that logs what it was asked, and the checks'
// tables emptied before and after.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/checks/provider_check.hpp"
#include "fixtures/files.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge::provider_fixture {

inline void clear_check_tables() {
    forget_provider_statuses();
    reset_provider_checks_for_tests();
}

inline void put_program(const std::filesystem::path& path, const std::string& body) {
    testing::put_file(path, body);
    ::chmod(path.c_str(), 0755);
}

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

struct CheckMachine {
    testing::TempDir dir;
    testing::ScopedEnv env;
    std::filesystem::path home = dir.path() / "home", bin = dir.path() / "bin", data = dir.path() / "data";
    std::filesystem::path pi_log = dir.path() / "pi.jsonl", pi_script = dir.path() / "pi.json";
    testing::LocalHttpServer registry;
    std::mutex asked_mutex;
    std::vector<std::string> asked;  // the raw targets the registry saw
    std::string newest = "9.0.0";
    ProviderCheckSettings settings;

    CheckMachine() {
        clear_check_tables();
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bin);
        env.set("HOME", home.c_str());
        env.set("PATH", bin.c_str());
        env.set("XDG_DATA_HOME", data.c_str());
        env.set("STAND_IN_PI_RPC", pi_script.c_str());
        registry.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(asked_mutex);
                asked.push_back(req.target);
            }
            res.set_content(nlohmann::json{{"version", newest}}.dump(), "application/json");
        });
        registry.start();
        settings.npm_registry = registry.base();
        settings.pi_wait = std::chrono::milliseconds(10'000);
        put_program(bin / "pi", "#!/bin/sh\nexec /usr/bin/node " + std::string(BRIND_TEST_PROGRAMS) +
                                    "/stand_in_pi_rpc.js \"$@\"\n");
        script_pi(nlohmann::json::parse(R"({"state":{"model":{"provider":"p","id":"a"}},
            "models":{"models":[{"provider":"p","id":"a","name":"A"}]},"levels":{"levels":[]}})"));
    }
    ~CheckMachine() { clear_check_tables(); }

    void script_pi(nlohmann::json script) {
        script["log"] = pi_log.string();
        testing::put_file(pi_script, script.dump());
    }
    // How many times the pi stand-in was started for a probe (its --version runs not counted).
    std::size_t pi_starts() const {
        std::size_t n = 0;
        for (const auto& line : read_json_lines(pi_log)) n += line.contains("start");
        return n;
    }
    std::size_t registry_asks() {
        std::lock_guard lock(asked_mutex);
        return asked.size();
    }
};

inline ProviderInstance pi_instance(std::string id = "pi") {
    ProviderInstance i;
    i.id = std::move(id);
    i.driver = "pi";
    return i;
}

}  // namespace brind::bridge::provider_fixture
