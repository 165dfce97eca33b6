#pragma once
// A scratch workspace for the file tools: a context rooted in it, files written and read
// byte for byte.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::testing {

class FileWorkspace {
public:
    FileWorkspace() : dir_("brind-files") {}

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path at(const std::string& name) const { return root() / name; }

    tools::ToolContext context() const {
        tools::ToolContext ctx;
        ctx.workspace_root = root().string();
        return ctx;
    }

    std::filesystem::path put(const std::string& name, const std::string& bytes) const {
        std::filesystem::path p = at(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }

    static std::string bytes_of(const std::filesystem::path& p) {
        // In one block read: a character at a time takes seconds for the 10 MB files of the
        // size limit under the sanitizers.
        std::ifstream in(p, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return std::move(bytes).str();
    }

private:
    TempDir dir_;
};

}  // namespace brind::testing
