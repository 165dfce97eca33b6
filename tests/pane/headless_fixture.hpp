#pragma once
// The real Debian Chromium for the headless tools, started as the unprivileged test user (it
// refuses root without --no-sandbox, which the tools never pass), and a look at the processes
// that are still running.

#include "fixtures/as_test_user.hpp"
#include "fixtures/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brind::testing {

inline constexpr const char* k_chromium = "/usr/bin/chromium";

// Why the real browser cannot run here; empty when it can.
inline std::string chromium_missing() {
    if (!std::filesystem::exists(k_chromium)) return "Chromium is not installed (scripts/setup installs it)";
    if (::geteuid() == 0 && !test_user_ids()) return "the test user is missing (scripts/setup makes it)";
    return {};
}

inline void make_executable_script(const std::filesystem::path& path, const std::string& text) {
    put_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// A browser path for the tools that runs the real Chromium as the test user: as root it first
// gives that user the profile folder and the picture file the tools made, and a way into the
// private screenshots folder (which the tools close again on their next use), then drops to it.
// `home` becomes the browser's HOME (given to the test user too).
inline std::filesystem::path test_user_chromium(const std::filesystem::path& folder, const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    give_to_test_user(home);
    const auto script = folder / "chromium-as-test-user";
    std::string text = "#!/bin/sh\n";
    if (::geteuid() == 0) {
        text += "for a in \"$@\"; do\n"
                "  case \"$a\" in\n"
                "    --user-data-dir=*) chown " + std::string(k_test_user) + " \"${a#--user-data-dir=}\" ;;\n"
                "    --screenshot=*) chown " + std::string(k_test_user) + " \"${a#--screenshot=}\";"
                " chmod o+x \"$(dirname \"${a#--screenshot=}\")\" ;;\n"
                "  esac\n"
                "done\n"
                "exec setpriv --reuid=" + std::string(k_test_user) + " --regid=" + std::string(k_test_user) +
                " --clear-groups env HOME='" + home.string() + "' " + k_chromium + " \"$@\"\n";
    } else {
        text += "exec env HOME='" + home.string() + "' " + k_chromium + " \"$@\"\n";
    }
    make_executable_script(script, text);
    return script;
}

// The pids of live processes (zombies left out) whose command line holds `needle`.
inline std::vector<int> live_processes_with(std::string_view needle) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = file_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::string cmdline = file_text(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The fields of /proc/{pid}/stat after the command name: state first; empty when it is gone.
inline std::vector<std::string> stat_fields(int pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            out.push_back(std::move(field));
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) out.push_back(field);
    return out;
}

// The live processes (zombies left out) of process group `group`.
inline std::vector<int> live_processes_in_group(int group) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = stat_fields(std::stoi(name));
        // state, ppid, pgrp
        if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(group)) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether process `pid` still runs (a zombie does not).
inline bool process_alive(int pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace brind::testing
