#pragma once
// A data folder and a project folder of the test's own, with small helpers to lay files out.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../fixtures/temp_dir.hpp"
#include "knowledge/memory_notes.hpp"
#include "platform/files.hpp"

namespace brind::testing {

struct KnowledgeFolders {
    TempDir root{"brind-knowledge"};
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path project = root.path() / "project";

    KnowledgeFolders() {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(project);
    }
    knowledge::DataFolder data_folder() const { return data; }
    knowledge::ProjectFolder project_folder() const { return project; }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& path) {
        auto bytes = files::read_file(path);
        return bytes ? *bytes : std::string("<missing>");
    }
};

}  // namespace brind::testing
