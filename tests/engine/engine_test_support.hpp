#pragma once
// What the engine tests share: scratch programs, the stand-in engine's runs, and the process
// checks.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/files.hpp"

namespace brind::engine::testing_support {

// An executable shell script at `path`.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    brind::testing::put_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// The JSON lines of a file, in order; an empty list when it does not exist.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// A line observer that keeps what it is given.
struct SeenLines {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;
    void add(std::string_view stream, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(stream, line);
    }
    std::vector<std::string> of(std::string_view stream) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [s, l] : lines)
            if (s == stream) out.push_back(l);
        return out;
    }
};

}  // namespace brind::engine::testing_support
