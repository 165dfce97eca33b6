// A tiny program on the shell for the tests: the embedded page in window "main" and a
// command handler answering "ping" with "pong" and "echo" with its arguments.
//   shell_test_app [--identifier=ID] [--automation] [--non-unique] [--restart-marker=FILE] [...]
// With a restart marker, the first copy writes "first" into FILE and restarts; the copy it
// starts finds the file, writes "restarted" and exits.
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace brind;
    shell::Builder b;
    b.config.identifier = "com.tessevarn.brindlemarsh.shelltest";
    b.config.product_name = "Brindlemarsh";
    b.config.version = "0.1.0";
    b.config.csp = shell::default_csp();
    b.config.windows.push_back({.label = "main", .title = "Brindlemarsh", .url = "index.html"});
    std::string marker;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--identifier=")) b.config.identifier = a.substr(13);
        if (a == "--automation") b.automation = true;
        if (a == "--non-unique") b.non_unique = true;
        if (a.starts_with("--restart-marker=")) marker = a.substr(17);
    }
    b.command_handler = [](shell::Invocation&& call) {
        if (call.name == "ping") return call.reply.ok("pong"), true;
        if (call.name == "started_in_tray") return call.reply.ok(false), true;
        if (call.name == "echo") {
            auto* args = std::get_if<nlohmann::json>(&call.payload);
            call.reply.ok(args ? *args : nlohmann::json());
            return true;
        }
        return false;
    };
    auto app = shell::build(std::move(b));
    if (!app) {
        std::fprintf(stderr, "shell_test_app: %s\n", app.error().long_form().c_str());
        return 101;
    }
    return (*app)->run([&](shell::App& a, shell::RunEvent event) {
        if (event != shell::RunEvent::ready || marker.empty()) return;
        bool again = std::filesystem::exists(marker);
        std::ofstream(marker) << (again ? "restarted" : "first");
        if (again) a.exit(0);
        else a.restart();
    });
}
