#pragma once
// The stand-in for a project's Expo tools (fake_expo.py) and what tests read back from it.

#include "fixtures/files.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brind::testing {

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    put_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Makes `folder`'s node_modules/.bin/expo the stand-in, doing what `plan` says.
inline void install_expo_stand_in(const std::filesystem::path& folder, const nlohmann::json& plan) {
    write_script(folder / "node_modules" / ".bin" / "expo",
                 "exec /usr/bin/python3 " + BRIND_SOURCE_DIR + "/tests/pane/fake_expo.py \"$@\"\n");
    put_file(folder / "fake-expo.json", plan.dump());
}

// The records of the stand-in's starts in `folder`, oldest first.
inline std::vector<nlohmann::json> expo_runs_in(const std::filesystem::path& folder) {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder / "fake-expo-runs.jsonl");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The processes of group `pgid` that are alive (zombies do not count).
inline int live_members_of_group(pid_t pgid) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = file_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, group = 0;
        if (rest >> state >> ppid >> group && group == pgid && state != 'Z') ++count;
    }
    return count;
}

// An IPv4 address of this machine besides loopback, when it has one.
inline std::optional<std::string> own_network_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace brind::testing
