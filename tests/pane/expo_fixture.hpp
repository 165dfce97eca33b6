#pragma once
// A project folder whose node_modules/.bin/expo is the stand-in of fake_expo.py, a login shell
// whose PATH starts with a recording npm and an npx that must never run, and the program's
// dispatcher with the pane's commands over an application that records its events.

#include "app/fake_app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/expo_stand_in.hpp"
#include "pane/serve/expo_server.hpp"
#include "pane/commands/pane_commands.hpp"
#include "shell/invocation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brind::testing {

using nlohmann::json;
namespace fs = std::filesystem;

class ExpoHome {
public:
    TempDir home{"brind-expo-home"};
    TempDir project{"brind-expo-project"};
    fs::path bin = home.path() / "bin";
    ScopedEnv env;
    fakes::FakeApp app;
    std::shared_ptr<pane::ExpoSettings> settings = std::make_shared<pane::ExpoSettings>();
    std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); }, services};

    ExpoHome() {
        // The login shell reads the profile of this home, as a user's nvm set-up would be read.
        env.set("HOME", home.path().c_str());
        env.set("SHELL", "/bin/bash");
        put_file(home.path() / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
        write_script(bin / "npm", "echo \"$*\" >> \"$PWD/npm-calls.txt\"\n");
        write_script(bin / "npx", "touch \"$PWD/npx-ran\"\nexit 1\n");
        settings->watch_period = std::chrono::milliseconds(50);
        settings->manifest_retry_pause = std::chrono::milliseconds(50);
        settings->manifest_read_limit = std::chrono::seconds(5);
        settings->tunnel_host_suffix = ".tunnel.test";
        services->app = &app;
        services->expo = settings;
        pane::register_pane_commands(dispatcher);
        write_package(project.path(), R"({"dependencies":{"expo":"56.0.23"}})");
    }
    ~ExpoHome() {
        pane::stop_expo_server();
        EXPECT_FALSE(fs::exists(project.path() / "npx-ran")) << "npx was run";
        for (const fs::path& folder : escaped_folders) {
            const std::string pid_text = file_text(folder / "escaped.pid");
            pid_t pid = 0;
            std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
            if (pid > 1) ::kill(pid, SIGKILL);
        }
    }

    static void write_package(const fs::path& folder, const std::string& package) {
        put_file(folder / "package.json", package);
    }
    // The stand-in Expo tools in `folder`, doing what `plan` says (see fake_expo.py).
    void install_fake_expo(const fs::path& folder, const json& plan) {
        install_expo_stand_in(folder, plan);
        if (plan.value("grandchild", "") == "escape") escaped_folders.push_back(folder);
    }

    shell::ReplyOutcome call(const std::string& name, json args = json::object()) {
        return call_command(dispatcher, name, std::move(args));
    }
    shell::ReplyOutcome start(const fs::path& folder, bool tunnel = false) {
        return call("expo_start", {{"path", folder.string()}, {"tunnel", tunnel}});
    }
    json status() { return call("expo_status").value; }

    // The payloads of the "expo" events so far, of one kind or of all.
    std::vector<json> events(const std::string& kind = "") {
        std::vector<json> out;
        for (auto& [name, payload] : app.emitted())
            if (name == "expo" && (kind.empty() || payload.value("kind", "") == kind)) out.push_back(payload);
        return out;
    }
    std::vector<std::string> line_texts() {
        std::vector<std::string> out;
        for (const json& e : events("line")) out.push_back(e.value("text", ""));
        return out;
    }
    static std::vector<json> runs_in(const fs::path& folder) { return expo_runs_in(folder); }

private:
    std::vector<fs::path> escaped_folders;
};

}  // namespace brind::testing
