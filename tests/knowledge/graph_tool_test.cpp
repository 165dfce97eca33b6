// The shipped graph tool, run as the brain runs it: its graphs per language, its cache, its
// atomic writes and its query exit codes.

#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "brain_fixture.hpp"

namespace brind::knowledge {

namespace {

using testing::BrainFolders;
using Triple = std::tuple<std::string, std::string, std::string>;

std::set<Triple> edges_of(const nlohmann::json& graph) {
    std::set<Triple> out;
    for (const auto& e : graph["links"])
        out.insert({e["source"].get<std::string>(), e["target"].get<std::string>(), e["relation"].get<std::string>()});
    return out;
}

struct LanguageCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<Triple> expected;  // edges that must be there
};

class GraphToolLanguages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(GraphToolLanguages, CrossFileCallImportMethodAndOutsideModule) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto& c = GetParam();
    const auto dir = folders.project(c.name, c.files);
    const auto out = folders.root.path() / "out";
    auto [code, text] = testing::run_graph_tool({"extract", dir.string(), "--code-only", "--out", out.string()});
    ASSERT_EQ(code, 0) << text;
    EXPECT_NE(text.find("[graphify extract] found " + std::to_string(c.files.size()) + " code files"), std::string::npos)
        << text;
    const auto graph = testing::read_json_file(out / "graphify-out" / "graph.json");
    const auto edges = edges_of(graph);
    for (const auto& e : c.expected)
        EXPECT_TRUE(edges.contains(e)) << std::get<0>(e) << " -" << std::get<2>(e) << "-> " << std::get<1>(e);
    // Every file is a node at line 1, and every outside module is marked external.
    for (const auto& n : graph["nodes"]) {
        if (n.value("kind", "") == "file") {
            EXPECT_EQ(n["source_location"], "L1");
        } else if (n.value("kind", "") == "module") {
            EXPECT_TRUE(n.value("external", false));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachLanguage, GraphToolLanguages,
    ::testing::Values(
        LanguageCase{"c",
                     {{"util.h", "int helper(int x);\n"},
                      {"util.c", "#include \"util.h\"\n#include <stdio.h>\nint helper(int x) { return x + 1; }\n"},
                      {"main.c", "#include \"util.h\"\nstatic int\ntwice(int v)\n{\n    return helper(v) * 2;\n}\n"}},
                     {{"main.c", "util.h", "imports"},
                      {"util.c", "external:stdio.h", "imports"},
                      {"main.c::twice@3", "util.c::helper@3", "calls"},
                      {"main.c", "main.c::twice@3", "contains"}}},
        LanguageCase{"cpp",
                     {{"shape.hpp", "#pragma once\n#include <vector>\nstruct Shape { virtual int area(); };\n"},
                      {"square.cpp",
                       "#include \"shape.hpp\"\nclass Square : public Shape {\npublic:\n  int area() { return side(); }\n"
                       "  int side() { return 2; }\n};\nint total() { Square s; return s.area(); }\n"}},
                     {{"square.cpp", "shape.hpp", "imports"},
                      {"shape.hpp", "external:vector", "imports"},
                      {"square.cpp::Square@2", "shape.hpp::Shape@3", "inherits"},
                      {"square.cpp::Square@2", "square.cpp::Square.area@4", "contains"},
                      {"square.cpp::Square.area@4", "square.cpp::Square.side@5", "calls"}}},
        LanguageCase{"python",
                     {{"pkg/__init__.py", ""},
                      {"pkg/shapes.py",
                       "import os\nclass Shape:\n    def area(self):\n        return 0\nclass Square(Shape):\n"
                       "    def area(self):\n        return helper_area(2)\ndef helper_area(n):\n    return n * n\n"},
                      {"app.py", "from pkg.shapes import helper_area\ndef run():\n    return helper_area(3)\n"}},
                     {{"app.py", "pkg/shapes.py", "imports"},
                      {"pkg/shapes.py", "external:os", "imports"},
                      {"app.py::run@2", "pkg/shapes.py::helper_area@8", "calls"},
                      {"pkg/shapes.py::Square@5", "pkg/shapes.py::Shape@2", "inherits"},
                      {"pkg/shapes.py::Square@5", "pkg/shapes.py::Square.area@6", "contains"}}},
        LanguageCase{"javascript",
                     {{"lib/util.js", "export function helper(x) { return x + 1; }\n"},
                      {"main.js",
                       "import { helper } from './lib/util.js';\nimport express from 'express';\n"
                       "class App {\n  start() { return helper(1); }\n}\n"}},
                     {{"main.js", "lib/util.js", "imports"},
                      {"main.js", "external:express", "imports"},
                      {"main.js::App@3", "main.js::App.start@4", "contains"},
                      {"main.js::App.start@4", "lib/util.js::helper@1", "calls"}}},
        LanguageCase{"typescript",
                     {{"src/util.ts", "export function helper(x: number): number { return x + 1; }\n"},
                      {"src/main.ts",
                       "import { helper } from './util';\nimport * as fs from 'node:fs';\n"
                       "class Base {}\nclass App extends Base {\n  start(): number { return helper(1); }\n}\n"}},
                     {{"src/main.ts", "src/util.ts", "imports"},
                      {"src/main.ts", "external:node:fs", "imports"},
                      {"src/main.ts::App@4", "src/main.ts::Base@3", "inherits"},
                      {"src/main.ts::App.start@5", "src/util.ts::helper@1", "calls"}}},
        LanguageCase{"go",
                     {{"util/util.go", "package util\n\nfunc Helper(x int) int { return x + 1 }\n"},
                      {"main.go",
                       "package main\n\nimport (\n\t\"fmt\"\n\t\"example.com/app/util\"\n)\n\ntype Server struct{}\n\n"
                       "func (s *Server) Start() int { return util.Helper(1) }\n\nfunc main() { fmt.Println(1) }\n"}},
                     {{"main.go", "util/util.go", "imports"},
                      {"main.go", "external:fmt", "imports"},
                      {"main.go::Server.Start@10", "util/util.go::Helper@3", "calls"}}},
        LanguageCase{"rust",
                     {{"src/util.rs", "pub fn helper(x: i32) -> i32 { x + 1 }\n"},
                      {"src/main.rs",
                       "mod util;\nuse std::collections::HashMap;\nstruct Server;\nimpl Server {\n"
                       "    fn start(&self) -> i32 { util::helper(1) }\n}\nfn main() {}\n"}},
                     {{"src/main.rs", "src/util.rs", "imports"},
                      {"src/main.rs", "external:std", "imports"},
                      {"src/main.rs::Server@3", "src/main.rs::Server.start@5", "contains"},
                      {"src/main.rs::Server.start@5", "src/util.rs::helper@1", "calls"}}},
        LanguageCase{"java",
                     {{"com/acme/Util.java", "package com.acme;\npublic class Util {\n  static int helper() { return 1; }\n}\n"},
                      {"com/acme/App.java",
                       "package com.acme;\nimport com.acme.Util;\nimport java.util.List;\n"
                       "public class App extends Util {\n  int start() { return helper(); }\n}\n"}},
                     {{"com/acme/App.java", "com/acme/Util.java", "imports"},
                      {"com/acme/App.java", "external:java.util.List", "imports"},
                      {"com/acme/App.java::App@4", "com/acme/Util.java::Util@2", "inherits"},
                      {"com/acme/App.java::App.start@5", "com/acme/Util.java::Util.helper@3", "calls"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphTool, EveryFunctionCtagsFindsInACTreeHasANodeAtItsLine) {
    BRIND_NEED_GRAPH_TOOL();
    if (std::system("command -v ctags >/dev/null 2>&1") != 0) GTEST_SKIP() << "universal-ctags is not installed";
    BrainFolders folders;
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 6; ++f) {
        std::string text = "#include <stdlib.h>\nstruct s" + std::to_string(f) + " { int a; };\n";
        for (int i = 0; i < 8; ++i) {
            const std::string name = "fn_" + std::to_string(f) + "_" + std::to_string(i);
            // Names on lines of their own, pointers, static: the forms C code writes.
            if (i % 3 == 0) text += "static int\n" + name + "(void)\n{\n  return " + std::to_string(i) + ";\n}\n";
            else if (i % 3 == 1) text += "char *" + name + "(int a, int b) { return NULL; }\n";
            else text += "void " + name + "(void) {\n  fn_0_1(1, 2);\n}\n";
        }
        files.push_back({"dir" + std::to_string(f % 2) + "/file" + std::to_string(f) + ".c", text});
    }
    const auto dir = folders.project("ctree", files);
    const auto out = folders.root.path() / "out";
    ASSERT_EQ(testing::run_graph_tool({"extract", dir.string(), "--out", out.string()}).first, 0);
    std::set<std::pair<std::string, std::string>> nodes;  // (file, "L{line}") of functions
    const auto graph = testing::read_json_file(out / "graphify-out" / "graph.json");
    for (const auto& n : graph["nodes"])
        if (n.value("kind", "") == "function") nodes.insert({n["source_file"].get<std::string>(), n["source_location"].get<std::string>()});
    process::SpawnOptions o;
    o.argv = {"ctags", "-R", "--fields=+n", "--c-kinds=f", "-f", "-", "."};
    o.cwd = dir.string();
    auto ran = process::run(o, std::chrono::seconds(30), nullptr);
    ASSERT_TRUE(ran && ran->status.success());
    std::istringstream lines(ran->out);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("!")) continue;
        std::vector<std::string> cols;
        std::istringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        std::string file = cols.at(1), at;
        if (file.starts_with("./")) file.erase(0, 2);
        for (const auto& c : cols)
            if (c.starts_with("line:")) at = "L" + c.substr(5);
        EXPECT_TRUE(nodes.contains({file, at})) << cols[0] << " at " << file << ":" << at;
        ++checked;
    }
    EXPECT_EQ(checked, 48);
}

TEST(GraphTool, ARerunAfterOneEditReadsOneFileAndChangesNothingElse) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto dir = folders.project("rerun", {{"a.py", "def a():\n    return b()\n"},
                                               {"b.py", "def b():\n    return 1\n"},
                                               {"c.py", "import os\ndef c():\n    return a()\n"}});
    const auto out = folders.root.path() / "out";
    ASSERT_EQ(testing::run_graph_tool({"extract", dir.string(), "--out", out.string()}).first, 0);
    const auto before = testing::read_json_file(out / "graphify-out" / "graph.json");
    BrainFolders::write(dir / "b.py", "def b():\n    return 1\n\ndef added():\n    return b()\n");
    auto [code, text] = testing::run_graph_tool({"extract", dir.string(), "--out", out.string()});
    ASSERT_EQ(code, 0);
    EXPECT_NE(text.find("1 code files changed; 2 unchanged"), std::string::npos) << text;
    const auto after = testing::read_json_file(out / "graphify-out" / "graph.json");
    std::set<std::string> ids_before, ids_after;
    for (const auto& n : before["nodes"]) ids_before.insert(n["id"].get<std::string>());
    for (const auto& n : after["nodes"]) ids_after.insert(n["id"].get<std::string>());
    ids_before.insert("b.py::added@4");
    EXPECT_EQ(ids_after, ids_before);
    auto edges = edges_of(before);
    edges.insert({"b.py", "b.py::added@4", "contains"});
    edges.insert({"b.py::added@4", "b.py::b@1", "calls"});
    EXPECT_EQ(edges_of(after), edges);
}

TEST(GraphTool, AKilledExtractLeavesTheOldGraphWhole) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 1500; ++i) {
        std::string text;
        for (int k = 0; k < 20; ++k) text += "int f" + std::to_string(i) + "_" + std::to_string(k) + "(void) { return 1; }\n";
        files.push_back({"src/f" + std::to_string(i) + ".c", text});
    }
    const auto dir = folders.project("big", files);
    const auto out = folders.root.path() / "out";
    ASSERT_EQ(testing::run_graph_tool({"extract", dir.string(), "--out", out.string()}).first, 0);
    const auto graph = out / "graphify-out" / "graph.json";
    const std::string before = *files::read_file(graph);
    // Every file changed: the second run reads them all again, and is killed while it does.
    for (int i = 0; i < 1500; ++i) BrainFolders::write(dir / ("src/f" + std::to_string(i) + ".c"),
                            files[i].second + "int extra" + std::to_string(i) + "(void) { return 2; }\n");
    process::SpawnOptions o;
    o.argv = {testing::k_graph_tool.string(), "extract", dir.string(), "--out", out.string()};
    o.env_set = {{"BRIND_GRAPH_JOBS", "1"}};
    auto child = process::spawn(o);
    ASSERT_TRUE(child);
    auto fd = (*child)->take_stdout();
    std::string seen;
    char buf[4096];
    while (seen.find("AST extraction: ") == std::string::npos) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ::kill((*child)->pid(), SIGKILL);
    (void)(*child)->wait();
    EXPECT_EQ(*files::read_file(graph), before);
    EXPECT_FALSE(testing::read_json_file(graph).is_discarded());
}

TEST(GraphTool, QueryExitCodesTellFoundNearNothingAndFailure) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto dir = folders.project("q", {{"m.py", "def parse_header():\n    return 1\ndef run():\n    return parse_header()\n"}});
    const auto out = folders.root.path() / "out";
    ASSERT_EQ(testing::run_graph_tool({"extract", dir.string(), "--out", out.string()}).first, 0);
    const std::string graph = (out / "graphify-out" / "graph.json").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    for (const auto& c : std::vector<Case>{
             {{"explain", "--graph", graph, "parse_header"}, 0, "called by"},
             {{"query", "--graph", graph, "--budget", "100", "where is the header parsed"}, 0, "parse_header"},
             {{"affected", "--graph", graph, "parse_header"}, 0, "run()"},
             {{"path", "--undirected", "--graph", graph, "run", "parse_header"}, 0, "--calls-->"},
             {{"god-nodes", "--top", "1", "--graph", graph}, 0, "links"},
             {{"explain", "--graph", graph, "parse_headr"}, 3, "parse_header"},
             {{"explain", "--graph", graph, "zzqqxx"}, 4, "Nothing"},
             {{"explain", "--graph", (out / "missing.json").string(), "run"}, 1, ""},
             // After "--" a name that begins with "-" is a name: here a near one.
             {{"explain", "--graph", graph, "--", "-run"}, 3, "Close names: run"},
         }) {
        auto [code, text] = testing::run_graph_tool(c.args);
        EXPECT_EQ(code, c.code) << c.args[0] << " " << c.args.back() << ": " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // Without its index the graph is answered from graph.json alone.
    std::filesystem::remove(out / "graphify-out" / "index.sqlite");
    EXPECT_EQ(testing::run_graph_tool({"explain", "--graph", graph, "run"}).first, 0);
}

TEST(GraphTool, NamesThatAreNotUtf8OrHoldANewlineKeepTheGraphReadable) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto dir = folders.project("odd", {{"bad\xff\xfename.py", "def odd_bytes():\n    return 1\n"},
                                             {"two\nlines.py", "def split_name():\n    return odd_bytes()\n"}});
    const auto out = folders.root.path() / "out";
    auto [code, text] = testing::run_graph_tool({"extract", dir.string(), "--out", out.string()});
    ASSERT_EQ(code, 0) << text;
    const auto graph_file = out / "graphify-out" / "graph.json";
    auto graph = read_graph_file(graph_file);
    ASSERT_TRUE(graph) << graph.error().long_form();
    std::set<std::string> files((*graph)->files.begin(), (*graph)->files.end());
    EXPECT_TRUE(files.contains("bad\xef\xbf\xbd\xef\xbf\xbdname.py")) << ::testing::PrintToString(files);
    EXPECT_TRUE(files.contains("two\nlines.py")) << ::testing::PrintToString(files);

    // The text answers keep one line per entry: the newline in the name is written as \n.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"explain", "--graph", graph_file.string(), "split_name"},
          std::vector<std::string>{"query", "--graph", graph_file.string(), "--budget", "200", "split_name"}}) {
        auto [qcode, answer] = testing::run_graph_tool(args);
        EXPECT_EQ(qcode, 0) << args[0] << ": " << answer;
        EXPECT_NE(answer.find("two\\nlines.py"), std::string::npos) << args[0] << ": " << answer;
        EXPECT_EQ(answer.find("two\nlines"), std::string::npos) << args[0] << ": " << answer;
    }
    // The name that is not UTF-8 is written with U+FFFD in the text answers too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"explain", "--graph", graph_file.string(), "odd_bytes"},
          std::vector<std::string>{"query", "--graph", graph_file.string(), "--budget", "200", "odd_bytes"}}) {
        auto [qcode, answer] = testing::run_graph_tool(args);
        EXPECT_EQ(qcode, 0) << args[0] << ": " << answer;
        EXPECT_NE(answer.find("bad\xef\xbf\xbd\xef\xbf\xbdname.py"), std::string::npos) << args[0] << ": " << answer;
        EXPECT_EQ(answer.find('\xff'), std::string::npos) << args[0] << ": " << answer;
    }
}

TEST(GraphTool, NoCodeSaysFoundZeroAndADamagedIndexIsMovedAside) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto empty = folders.project("docs", {{"README.md", "# nothing to map\n"}});
    auto [code, text] = testing::run_graph_tool({"extract", empty.string(), "--out", (folders.root.path() / "o1").string()});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("found 0 code"), std::string::npos);

    const auto dir = folders.project("p", {{"a.go", "package a\nfunc A() {}\n"}});
    const auto out = folders.root.path() / "o2";
    BrainFolders::write(out / "graphify-out" / "index.sqlite", std::string(8192, 'x'));
    auto [code2, text2] = testing::run_graph_tool({"extract", dir.string(), "--out", out.string()});
    EXPECT_EQ(code2, 0) << text2;
    EXPECT_TRUE(std::filesystem::exists(out / "graphify-out" / "index.sqlite.damaged"));
    EXPECT_NE(text2.find("found 1 code files"), std::string::npos) << text2;
}

}  // namespace

}  // namespace brind::knowledge
