#include "commands/dispatcher.hpp"
#include "commands/folders.hpp"

#include "fixtures/error_of.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace brind::commands;
using nlohmann::ordered_json;

namespace {

using brind::testing::TempDir;

using brind::testing::touch;

std::size_t count_nodes(const ordered_json& node) {
    std::size_t n = 1;
    if (node["children"].is_array())
        for (const auto& c : node["children"]) n += count_nodes(c);
    return n;
}

std::vector<std::string> child_names(const ordered_json& node) {
    std::vector<std::string> out;
    for (const auto& c : node["children"]) out.push_back(c["name"].get<std::string>());
    return out;
}

const ordered_json* child(const ordered_json& node, std::string_view name) {
    for (const auto& c : node["children"])
        if (c["name"] == name) return &c;
    return nullptr;
}

using brind::testing::error_of;

// ---------------------------------------------------------------------------------------
// workspace_tree

TEST(WorkspaceTree, NodeBudgetStopsTheWholeTreeAtExactlyFiveThousand) {
    TempDir t;
    for (int d = 0; d < 20; ++d) {
        const fs::path sub = t.path() / ("d" + std::to_string(d));
        fs::create_directory(sub);
        for (int f = 0; f < 300; ++f) touch(sub / ("f" + std::to_string(f)));
    }
    auto tree = workspace_tree(t.path().string(), std::nullopt);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(count_nodes(*tree), k_tree_node_budget);
    // Every folder that got a node is still a folder node, even when the budget ran out
    // before its files.
    for (const auto& c : (*tree)["children"]) EXPECT_EQ(c["kind"], "dir");
}

TEST(WorkspaceTree, AtMostFourHundredEntriesOfAFolderAreLookedAtThenSorted) {
    TempDir t;
    for (int f = 0; f < 450; ++f) touch(t.path() / ("file" + std::to_string(f)));
    auto tree = workspace_tree(t.path().string(), std::nullopt);
    ASSERT_TRUE(tree);
    const auto names = child_names(*tree);
    EXPECT_EQ(names.size(), k_tree_entries_per_folder);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(WorkspaceTree, FoldersBelowDepthEightAreLeftOutButItsFilesAreShown) {
    TempDir t;
    fs::path p = t.path();
    for (int depth = 1; depth <= 12; ++depth) {
        p /= "level" + std::to_string(depth);
        fs::create_directory(p);
        touch(p / "note.txt");
    }
    auto tree = workspace_tree(t.path().string(), std::nullopt);
    ASSERT_TRUE(tree);
    const ordered_json* node = &*tree;
    std::string rel;
    for (int depth = 1; depth <= k_tree_max_depth; ++depth) {
        node = child(*node, "level" + std::to_string(depth));
        ASSERT_NE(node, nullptr) << "depth " << depth;
        rel += (rel.empty() ? "" : "/") + std::string("level") + std::to_string(depth);
        EXPECT_EQ((*node)["path"], rel);
    }
    EXPECT_EQ(child_names(*node), std::vector<std::string>{"note.txt"});
}

TEST(WorkspaceTree, SkipsBuildFoldersByExactNameAndSortsFoldersFirst) {
    TempDir t;
    for (auto d : {"node_modules", ".git", "Build", "b", "C", "target", "__pycache__"}) fs::create_directory(t.path() / d);
    for (auto f : {"build", "Z.txt", "a.txt", "dist"}) touch(t.path() / f);
    fs::create_directory(t.path() / "b" / "inner");
    touch(t.path() / "b" / "inner" / "x\\y.txt");  // a backslash in a Linux name

    auto tree = workspace_tree("  " + t.path().string() + "  ", std::nullopt);
    ASSERT_TRUE(tree);
    EXPECT_EQ(child_names(*tree), (std::vector<std::string>{"b", "Build", "C", "a.txt", "Z.txt"}));
    EXPECT_EQ((*tree)["name"], t.path().filename().string());
    EXPECT_EQ((*tree)["path"], "");
    EXPECT_EQ((*tree)["kind"], "dir");
    const ordered_json& b = *child(*tree, "b");
    const ordered_json& file = b["children"][0]["children"][0];
    EXPECT_EQ(file, (ordered_json{{"name", "x\\y.txt"}, {"path", "b/inner/x/y.txt"}, {"kind", "file"}, {"children", nullptr}}));
    // Keys in record order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : file.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "kind", "children"}));
}

TEST(WorkspaceTree, LinkedFoldersAreFollowedOnlyInsideTheTreeAndNeverIntoALoop) {
    TempDir t;
    TempDir outside;
    touch(outside.path() / "secret.txt");
    const fs::path root = t.path() / "proj";
    fs::create_directories(root / "src");
    touch(root / "src" / "main.cpp");
    fs::create_directory_symlink(root / "src", root / "alias");
    fs::create_directory_symlink("..", root / "src" / "up");
    fs::create_directory_symlink(outside.path(), root / "away");
    fs::create_symlink(root / "missing", root / "dangling");

    auto tree = workspace_tree(root.string(), std::nullopt);
    ASSERT_TRUE(tree);
    EXPECT_EQ(child_names(*tree), (std::vector<std::string>{"alias", "away", "src", "dangling"}));
    EXPECT_EQ(child_names(*child(*tree, "alias")), (std::vector<std::string>{"up", "main.cpp"}));
    EXPECT_EQ((*child(*tree, "away"))["children"], ordered_json::array());
    EXPECT_EQ((*child(*tree, "dangling"))["kind"], "file");
    // "up" leads back to the root, which is being listed: shown, not descended.
    EXPECT_EQ((*child(*child(*tree, "src"), "up"))["children"], ordered_json::array());
    EXPECT_LT(count_nodes(*tree), 20u);
}

TEST(WorkspaceTree, RootChoiceAndItsErrors) {
    TempDir t;
    touch(t.path() / "file.txt");
    EXPECT_EQ(error_of(workspace_tree((t.path() / "nope").string(), std::nullopt)), "folder does not exist");
    EXPECT_EQ(error_of(workspace_tree((t.path() / "file.txt").string(), std::nullopt)), "folder does not exist");
    EXPECT_EQ(error_of(workspace_tree(std::nullopt, std::nullopt)), "no project open");
    EXPECT_EQ(error_of(workspace_tree("   ", std::nullopt)), "no project open");
    EXPECT_EQ(error_of(workspace_tree(std::nullopt, t.path() / "gone")), "project folder does not exist");

    auto open = workspace_tree(std::nullopt, t.path());
    ASSERT_TRUE(open);
    EXPECT_EQ(child_names(*open), std::vector<std::string>{"file.txt"});
    // An open project that is a file is a lone file node.
    auto lone = workspace_tree(std::nullopt, t.path() / "file.txt");
    ASSERT_TRUE(lone);
    EXPECT_EQ(*lone, (ordered_json{{"name", "file.txt"}, {"path", ""}, {"kind", "file"}, {"children", nullptr}}));
    // A trailing separator does not hide the name; "/" has no ordinary last component.
    EXPECT_EQ((*workspace_tree(t.path().string() + "/", std::nullopt))["name"], t.path().filename().string());
}

// ---------------------------------------------------------------------------------------
// browse_dirs

TEST(BrowseDirs, CreatesAMissingWorkspaceFolderButNeverAnotherPath) {
    TempDir t;
    const fs::path workspace = t.path() / "Documents" / "BRINDLEMARSH";
    auto listed = browse_dirs(std::nullopt, workspace);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(fs::is_directory(workspace));
    EXPECT_EQ(*listed, (ordered_json{{"path", workspace.string()},
                             {"parent", (t.path() / "Documents").string()},
                             {"entries", ordered_json::array()},
                             {"drives", ordered_json::array()}}));

    // The workspace named explicitly (with a trailing separator) is still the workspace.
    fs::remove(workspace);
    EXPECT_TRUE(browse_dirs(workspace.string() + "/", workspace));
    EXPECT_TRUE(fs::is_directory(workspace));

    const fs::path typo = t.path() / "Documnets" / "x";
    EXPECT_EQ(error_of(browse_dirs(typo.string(), workspace)), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(t.path() / "Documnets"));
}

TEST(BrowseDirs, ListsOnlyRealSubFoldersSortedWithoutCase) {
    TempDir t;
    for (auto d : {"B", "a", "C", ".config"}) fs::create_directory(t.path() / d);
    touch(t.path() / "file.txt");
    fs::create_directory_symlink(t.path() / "a", t.path() / "link-to-a");
    const fs::path canonical = fs::canonical(t.path());

    auto listed = browse_dirs("  " + t.path().string() + "  ", t.path() / "elsewhere");
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& e : (*listed)["entries"]) {
        names.push_back(e["name"]);
        EXPECT_EQ(e["path"], (canonical / e["name"].get<std::string>()).string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{".config", "a", "B", "C"}));
    EXPECT_EQ((*listed)["path"], canonical.string());
}

TEST(BrowseDirs, RootHasNoParentAndAFileCannotBeRead) {
    TempDir t;
    auto root = browse_dirs("/", t.path());
    ASSERT_TRUE(root);
    EXPECT_TRUE((*root)["parent"].is_null());
    EXPECT_EQ((*root)["path"], "/");

    touch(t.path() / "plain");
    const std::string file = (fs::canonical(t.path()) / "plain").string();
    EXPECT_EQ(error_of(browse_dirs(file, t.path())), "cannot read " + file + ": Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------------------
// create_folder and folder_path

TEST(CreateFolder, NameRulesParentAndExistingFolders) {
    TempDir t;
    struct Case {
        const char* name;
        const char* error;
    };
    for (const Case& c : {
             Case{"   ", "Give the project a name."},
             Case{"..", "That name is not allowed."},
             Case{"a/b", "Brindlemarsh does not allow “/” in a folder name. Leave out < > : \" / \\ | ? *"},
             Case{"con.txt", "“con.txt” is a reserved name. Pick another."},
             Case{"dot.", "A folder name cannot end with a dot."},
         }) {
        EXPECT_EQ(error_of(create_folder(t.path().string(), c.name)), c.error) << c.name;
    }
    EXPECT_EQ(fs::directory_iterator(t.path()), fs::directory_iterator());

    auto made = create_folder(" " + t.path().string() + " ", "  New folder  ");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, (t.path() / "New folder").string());
    EXPECT_TRUE(fs::is_directory(t.path() / "New folder"));
    // Again: an existing folder counts as created.
    EXPECT_EQ(create_folder(t.path().string(), "New folder").value_or(""), *made);

    EXPECT_EQ(error_of(create_folder((t.path() / "missing").string(), "x")), "folder does not exist");
    touch(t.path() / "file");
    EXPECT_EQ(error_of(create_folder((t.path() / "file").string(), "x")), "Not a directory (os error 20)");
    EXPECT_EQ(error_of(create_folder(t.path().string(), "file")), "Not a directory (os error 20)");
}

TEST(FolderPath, QuotesAndSpacesAreStrippedAndOnlyFoldersAnswer) {
    TempDir t;
    touch(t.path() / "file");
    const std::string tmp = fs::canonical("/tmp").string();
    for (const char* text : {"/tmp", "'/tmp'", "\"/tmp\"", "  \"'/tmp/'\"  ", "\"'/tmp"})
        EXPECT_EQ(folder_path(text).value_or("<null>"), tmp) << text;
    for (std::string text : {std::string(""), std::string(" '\" "), (t.path() / "file").string(),
                             (t.path() / "missing").string(),
                             // Quotes are stripped before the inner trim, so a quote behind a blank stays.
                             std::string("\" '/tmp' \"")})
        EXPECT_EQ(folder_path(text), std::nullopt) << text;
}

TEST(FolderHandlers, AttachEveryCommandTheyOwn) {
    Dispatcher d([](std::function<void()> task) { task(); });
    register_folder_handlers(d);
    const auto missing = d.missing_handlers();
    for (auto name : {"create_project", "create_project_from_template", "template_list", "browse_dirs",
                      "workspace_tree", "create_folder", "folder_path"})
        EXPECT_EQ(std::find(missing.begin(), missing.end(), name), missing.end()) << name;
}

}  // namespace
