#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/dispatch/dispatcher.hpp"
#include "tools/files/file_edit.hpp"
#include "tools/files/file_read.hpp"
#include "fixtures/as_test_user.hpp"
#include "tools/files/file_tool_fixture.hpp"
#include "tools/files/file_tools.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using brind::testing::FileWorkspace;

TEST(WriteFileTool, CreatesFoldersThenReportsCreated) {
    FileWorkspace ws;
    auto first = tool_write_file(ws.context(), json{{"path", "a/b/c.txt"}, {"content", "héllo"}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (json{{"ok", true}, {"path", ws.at("a/b/c.txt").string()}, {"written", 6}, {"created", true}}));
    auto again = tool_write_file(ws.context(), json{{"path", "a/b/c.txt"}, {"content", ""}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["created"], false);
    EXPECT_EQ(FileWorkspace::bytes_of(ws.at("a/b/c.txt")), "");
}

// A write over a file says how many lines it replaced; a last line without its line end counts.
TEST(WriteFileTool, ReportsTheLinesOfTheFileItReplaces) {
    FileWorkspace ws;
    const std::vector<std::pair<std::string, int>> cases = {{"", 0}, {"one", 1}, {"one\n", 1}, {"a\nb\nc", 3}, {"\n\n", 2}};
    for (const auto& [old_text, lines] : cases) {
        ws.put("old.txt", old_text);
        auto got = tool_write_file(ws.context(), json{{"path", "old.txt"}, {"content", "new\n"}});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ((*got)["replacedLines"], lines) << old_text;
    }
    auto made = tool_write_file(ws.context(), json{{"path", "fresh.txt"}, {"content", "x"}});
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->contains("replacedLines"));
}

TEST(WriteFileTool, MissingContentFailsAfterTheFolders) {
    FileWorkspace ws;
    auto got = tool_write_file(ws.context(), json{{"path", "x/y/z.txt"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "missing string argument 'content'");
    EXPECT_TRUE(std::filesystem::is_directory(ws.at("x/y")));
    EXPECT_FALSE(std::filesystem::exists(ws.at("x/y/z.txt")));
}

TEST(WriteFileTool, ReplacesWholeAndKeepsTheMode) {
    FileWorkspace ws;
    const auto file = ws.put("run.sh", "old");
    ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
    ASSERT_TRUE(tool_write_file(ws.context(), json{{"path", "run.sh"}, {"content", "#!/bin/sh\n"}}));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(FileWorkspace::bytes_of(file), "#!/bin/sh\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.root()), {}), 1);
}

TEST(WriteFileTool, AFolderInTheWayFailsWithTheWriteContext) {
    FileWorkspace ws;
    std::filesystem::create_directory(ws.at("d"));
    auto got = tool_write_file(ws.context(), json{{"path", "d"}, {"content", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "write " + ws.at("d").string());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.root()), {}), 1);
}

// A link inside the root that points out of it cannot carry a new file outside.
TEST(WriteFileTool, ALinkOutOfTheRootIsRefused) {
    FileWorkspace ws;
    brind::testing::TempDir outside("brind-outside");
    std::filesystem::create_directory_symlink(outside.path(), ws.at("out"));
    auto got = tool_write_file(ws.context(), json{{"path", "out/new.conf"}, {"content", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "path escapes the workspace root");
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "new.conf"));
}

TEST(ListDirTool, EntriesAndTheirTypes) {
    FileWorkspace ws;
    ws.put("file.txt", "x");
    std::filesystem::create_directory(ws.at("sub"));
    std::filesystem::create_directory_symlink(ws.at("sub"), ws.at("link"));
    ws.put("sub/inner", "y");
    for (const json& args : {json::object(), json{{"path", "  "}}}) {
        auto got = tool_list_dir(ws.context(), args);
        ASSERT_TRUE(got) << got.error().message();
        std::set<std::pair<std::string, std::string>> entries;
        for (const json& e : (*got)["entries"]) entries.emplace(e["name"], e["type"]);
        EXPECT_EQ(entries, (std::set<std::pair<std::string, std::string>>{
                               {"file.txt", "file"}, {"sub", "dir"}, {"link", "file"}}));
    }
    auto sub = tool_list_dir(ws.context(), json{{"path", "sub"}});
    ASSERT_TRUE(sub);
    EXPECT_EQ(*sub, (json{{"ok", true}, {"entries", json::array({{{"name", "inner"}, {"type", "file"}}})}}));
    auto missing = tool_list_dir(ws.context(), json{{"path", "none"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "list " + ws.at("none").string());
}

TEST(ListDirTool, StopsAtTwoThousandEntries) {
    FileWorkspace ws;
    for (int i = 0; i < 2'500; ++i) ws.put("many/" + std::to_string(i), "");
    auto got = tool_list_dir(ws.context(), json{{"path", "many"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["entries"].size(), k_list_dir_max_entries);
}

TEST(MakeDirTool, CreatesAndAcceptsAnExistingFolder) {
    FileWorkspace ws;
    for (int i = 0; i < 2; ++i) {
        auto got = tool_make_dir(ws.context(), json{{"path", "p/q"}});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, (json{{"ok", true}, {"path", ws.at("p/q").string()}, {"created", true}}));
    }
    ws.put("f", "x");
    auto over_file = tool_make_dir(ws.context(), json{{"path", "f"}});
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().message(), "create " + ws.at("f").string());
}

// Set-up installs file_tool as the dispatcher's `files`: every one of the ten names reaches it.
TEST(FileToolRouter, TheDispatcherReachesEveryFileTool) {
    FileWorkspace ws;
    ToolHandlers handlers;
    handlers.files = file_tool;
    LeaseTable leases;
    ToolDispatcher dispatcher(std::move(handlers), leases);
    const ToolContext ctx = ws.context();

    ASSERT_TRUE(dispatcher.dispatch_tool(ctx, " write_file ", json{{"path", "n.txt"}, {"content", "one two"}}));
    ASSERT_TRUE(dispatcher.dispatch_tool(ctx, "edit_file",
                                         json{{"path", "n.txt"}, {"old_string", "two"}, {"new_string", "2"}}));
    auto read = dispatcher.dispatch_tool(ctx, "read_file", json{{"path", "n.txt"}});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["content"], "one 2");
    EXPECT_TRUE(dispatcher.dispatch_tool(ctx, "make_dir", json{{"path", "d"}}));
    EXPECT_TRUE(dispatcher.dispatch_tool(ctx, "list_dir", json::object()));
    // The others answer from their own code; none is unknown to the router.
    for (const char* name : {"glob", "grep", "delete_path", "move_path", "copy_path"}) {
        auto got = dispatcher.dispatch_tool(ctx, name, json::object());
        if (!got) {
            EXPECT_EQ(got.error().message().find("unknown file tool"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(file_tool(ctx, "chmod", json::object()).error().message(), "unknown file tool chmod");
}

// CI runs as root, who reads and writes everything: the denied cases run as brind-test.
TEST(FileToolPermissions, DeniedFilesFailWithTheirContextAndStayUnchanged) {
    FileWorkspace ws;
    ASSERT_EQ(::chmod(ws.root().c_str(), 0755), 0);
    const auto secret = ws.put("secret.txt", "private\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto shared = ws.put("shared.txt", "read only\n");
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);

    const ToolContext ctx = ws.context();
    if (!brind::testing::test_user_ids()) GTEST_SKIP() << "no user brind-test (scripts/setup creates it)";
    const auto fault = brind::testing::run_as_test_user([&]() -> std::string {
        std::string out;
        auto expect = [&](const char* what, const ToolResult& got, const std::string& message) {
            if (got) out += std::string(what) + " succeeded; ";
            else if (got.error().message() != message) out += std::string(what) + ": " + got.error().message() + "; ";
        };
        expect("read", tool_read_file(ctx, json{{"path", "secret.txt"}}), "open " + secret.string());
        expect("paged read", tool_read_file(ctx, json{{"path", "secret.txt"}, {"limit", 1}}), "open " + secret.string());
        expect("edit", tool_edit_file(ctx, json{{"path", "secret.txt"}, {"old_string", "private"}, {"new_string", "x"}}),
               "open " + secret.string());
        expect("edit of a read-only file",
               tool_edit_file(ctx, json{{"path", "shared.txt"}, {"old_string", "read"}, {"new_string", "x"}}),
               "write " + shared.string());
        expect("write", tool_write_file(ctx, json{{"path", "shared.txt"}, {"content", "x"}}), "write " + shared.string());
        expect("make_dir", tool_make_dir(ctx, json{{"path", "sub"}}), "create " + ws.at("sub").string());
        return out;
    });
    ASSERT_TRUE(fault) << "the check could not run as brind-test";
    EXPECT_EQ(*fault, "");
    EXPECT_EQ(FileWorkspace::bytes_of(secret), "private\n");
    EXPECT_EQ(FileWorkspace::bytes_of(shared), "read only\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.root()), {}), 2);
}

}  // namespace
}  // namespace brind::tools
