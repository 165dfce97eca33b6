#pragma once
// A scratch project beside a folder outside it, with the links, secrets and tools that the
// command tests judge against.

#include "fixtures/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace brind::approval::testing {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class CommandFixture {
public:
    CommandFixture() {
        namespace fs = std::filesystem;
        fs::create_directories(project() / "src");
        fs::create_directories(project() / "sub" / "deep");
        fs::create_directories(outside());
        write_text(project() / "src" / "main.rs", "fn main() {}\n");
        write_text(project() / "package.json", "{}\n");
        write_text(project() / "notes.txt", "notes\n");
        write_text(project() / ".git" / "config", "[core]\n");
        write_text(project() / "node_modules" / ".bin" / "tsc", "#!/bin/sh\n");
        write_text(outside() / "secret.txt", "secret\n");
        fs::create_directory_symlink(outside(), project() / "outlink");
        fs::create_symlink(outside() / "secret.txt", project() / "keylink");
        fs::create_symlink(outside() / "nothing-yet", project() / "dangling");
        fs::create_directory_symlink(project() / ".git", project() / "gitlink");
        fs::create_directory_symlink(project() / "src", project() / "srclink");
    }
    std::filesystem::path top() const { return dir_.path(); }
    std::filesystem::path project() const { return dir_.path() / "proj"; }
    std::filesystem::path outside() const { return dir_.path() / "proj-old"; }

private:
    brind::testing::TempDir dir_{"brind-cmd"};
};

}  // namespace brind::approval::testing
