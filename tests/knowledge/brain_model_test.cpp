// The graph file reader, the file map and file views, the build progress and the graph
// records, on small graphs written by hand.

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "brain_fixture.hpp"
#include "platform/clock.hpp"

namespace brind::knowledge {

namespace {

using testing::BrainFolders;
namespace fs = std::filesystem;

// A graph.json for the project, as the tool leaves it.
void put_graph(const std::string& project, const std::string& json) {
    BrainFolders::write(*project_graph_json_path(project), json);
}

TEST(BrainGraphReader, KeepsWhatItUnderstands) {
    BrainFolders folders;
    const std::string project = folders.projects.string();
    struct Case {
        const char* what;
        std::string json;
        std::size_t files, nodes, edges;
    };
    for (const auto& c : std::vector<Case>{
             {"not an object", "[]", 0, 0, 0},
             {"a node with a numeric id, and its edge",
              R"({"nodes":[{"id":1,"source_file":"a"},{"id":"b","source_file":"b"}],"links":[{"source":1,"target":"b"}]})",
              1, 1, 0},
             {"links null beside edges",
              R"({"nodes":[{"id":"a"},{"id":"b"}],"links":null,"edges":[{"source":"a","target":"b"}]})", 0, 2, 0},
             {"edges without links", R"({"edges":[{"source":"a","target":"b"}],"nodes":[{"id":"a"},{"id":"b"}]})", 0, 2, 1},
             {"edges first, then links decide",
              R"({"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"source":"a","target":"b"},{"source":"b","target":"a"}],"links":[{"source":"a","target":"b"}]})",
              0, 2, 1},
             {"links before nodes", R"({"links":[{"source":"a","target":"b"}],"nodes":[{"id":"a"},{"id":"b"}]})", 0, 2, 1},
             {"backslashes and external",
              R"({"nodes":[{"id":"a","source_file":"src\\main.rs"},{"id":"b","source_file":"src/main.rs"},{"id":"c","source_file":"x","external":true},{"id":"d","source_file":""}]})",
              1, 4, 0},
             {"members of the wrong type",
              R"({"nodes":[{"id":"a","label":{"x":1},"source_file":["f"],"community":{}}],"links":[{"source":"a","target":{"id":"a"}}]})",
              0, 1, 0},
         }) {
        put_graph(project, c.json);
        auto graph = read_graph_file(*project_graph_json_path(project));
        ASSERT_TRUE(graph) << c.what << ": " << graph.error().long_form();
        EXPECT_EQ((*graph)->files.size(), c.files) << c.what;
        EXPECT_EQ((*graph)->nodes.size(), c.nodes) << c.what;
        EXPECT_EQ((*graph)->edges.size(), c.edges) << c.what;
    }
    put_graph(project, R"({"nodes":[{"id":"a","community":3.0},{"id":"b","community":"2"},{"id":"c","community":-2,"label":"C","source_location":"L7"},{"id":"a","community":5}],"links":[{"source":"a","target":"c","relation":"calls"}]})");
    auto graph = *read_graph_file(*project_graph_json_path(project));
    ASSERT_EQ(graph->nodes.size(), 4u);
    EXPECT_EQ(graph->nodes[0].community, -1);
    EXPECT_EQ(graph->nodes[1].community, -1);
    EXPECT_EQ(graph->nodes[2].community, -2);
    EXPECT_EQ(graph->nodes[2].label, "C");
    EXPECT_EQ(graph->nodes[2].source_location, "L7");
    EXPECT_EQ(graph->nodes[0].label, "a");
    ASSERT_EQ(graph->edges.size(), 1u);
    EXPECT_EQ(graph->edges[0].source, 3u);  // the id names the last node that had it
    EXPECT_EQ(graph->edges[0].relation, "calls");
}

TEST(BrainGraphReader, ErrorsAndTheCache) {
    BrainFolders folders;
    const std::string project = folders.projects.string();
    EXPECT_EQ(read_project_graph(project).error().message(), "this project has no knowledge graph yet");
    put_graph(project, R"({"nodes":[)");
    auto damaged = read_project_graph(project);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "the graph file is damaged");
    EXPECT_NE(damaged.error().cause(), nullptr);
    put_graph(project, R"({"nodes":[{"id":"a"}]} trailing)");
    EXPECT_FALSE(read_project_graph(project));

    put_graph(project, R"({"nodes":[{"id":"a"}]})");
    auto first = *read_project_graph(project);
    EXPECT_EQ(first.get(), read_project_graph(project)->get()) << "an unchanged file is parsed once";
    const auto file = *project_graph_json_path(project);
    put_graph(project, R"({"nodes":[{"id":"a"},{"id":"b"}]})");
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
    EXPECT_EQ((*read_project_graph(project))->nodes.size(), 2u);
    fs::remove(file);
    EXPECT_EQ(read_project_graph(project).error().message(), "this project has no knowledge graph yet");
}

// 200 MB here: under the sanitizers the parser reads about 17 MB/s on a loaded machine, and a
// test stays under 30 s; the growth it allows is a fraction of the file all the same.
TEST(BrainGraphReader, AGraphOfHundredsOfMegabytesReadsInBoundedMemory) {
    BrainFolders folders;
    const std::string project = folders.projects.string();
    const auto file = *project_graph_json_path(project);
    fs::create_directories(file.parent_path());
    // Nodes with long members the reader does not keep: a document of the file would hold
    // them all, the graph holds none of them.
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string filler(4000, 'z');
        std::fputs("{\"nodes\":[", f);
        const int count = 50'000;  // about 200 MB
        for (int i = 0; i < count; ++i)
            std::fprintf(f, "%s{\"id\":\"n%d\",\"source_file\":\"f%d.c\",\"doc\":\"%s\"}", i ? "," : "", i, i % 100,
                         filler.c_str());
        std::fputs("],\"links\":[]}", f);
        std::fclose(f);
    }
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto graph = read_graph_file(file);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    fs::remove(file);
    ASSERT_TRUE(graph) << graph.error().long_form();
    EXPECT_EQ((*graph)->nodes.size(), 50'000u);
    EXPECT_EQ((*graph)->files.size(), 100u);
    // The peak grows by far less than the file's size.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 60 * 1024) << "kB of peak growth";
}

ProjectGraph graph_of(std::vector<std::string> files, std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
    return ProjectGraph{std::move(files), std::move(nodes), std::move(edges)};
}

TEST(BrainGraphView, GeneratedFiles) {
    struct Case {
        const char* path;
        bool generated;
    };
    for (const auto& c : std::vector<Case>{{"src/app/main.ts", false},
                                           {"web/node_modules/lib/index.js", true},
                                           {"Web/Dist/app.js", true},
                                           {"app/.next/x.js", true},
                                           {"lib/chart.min.js", true},
                                           {"src/builder/x.ts", false},
                                           {"web/assets/index-C4tR9wZk.js", true},
                                           {"web/assets/logo-dark-mode.png", false},
                                           {"web/assets/my-button.js", false},
                                           {"web/assets/foo-abcdefgh.css", false},
                                           {"main.bundle.js", true},
                                           {"dist.ts", false},
                                           {"a/chunks/x.chunk.js", true}})
        EXPECT_EQ(is_generated_file(c.path), c.generated) << c.path;
}

TEST(BrainGraphView, FoldsSymbolsIntoAFileMap) {
    // a.ts: two nodes in community 4, two in 2; b.ts: community 5 twice, none twice;
    // c.ts under node_modules; d.ts without nodes.
    auto g = graph_of({"src/a.ts", "src/b.ts", "node_modules/c.ts", "d.ts"},
                      {{0, "a1", "L2", 4}, {0, "a2", "L3", 4}, {0, "a3", "L4", 2}, {0, "a4", "L5", 2},
                       {1, "b1", "L2", 5}, {1, "b2", "L3", 5}, {1, "b3", "L1", -1}, {1, "b4", "L4", -1},
                       {2, "c1", "L1", 7}, {std::nullopt, "ext", "", 9}},
                      {{0, 4, "calls"}, {5, 1, "calls"}, {2, 6, "imports"},  // three a-b edges
                       {0, 1, "calls"},                                      // inside a.ts
                       {0, 9, "imports"},                                    // to a node without a file
                       {0, 8, "calls"},                                      // to the dependency
                       {4, 5, "contains"}});
    const auto view = graph_view(g);
    ASSERT_EQ(view["nodes"].size(), 2u);
    EXPECT_EQ(view["nodes"][0]["path"], "src/a.ts");
    EXPECT_EQ(view["nodes"][0]["name"], "a.ts");
    EXPECT_EQ(view["nodes"][0]["symbols"], 4);
    EXPECT_EQ(view["nodes"][0]["degree"], 4);  // three to b.ts, one to the hidden dependency
    EXPECT_EQ(view["links"], nlohmann::ordered_json::parse("[[0,1,3]]"));
    // Main communities: a.ts 2, b.ts -1, c 7, d -1: -1 has two files and leads.
    EXPECT_EQ(view["groups"], 3);
    EXPECT_EQ(view["nodes"][1]["group"], 0);
    EXPECT_EQ(view["nodes"][0]["group"], 1);
    EXPECT_EQ(view["totalFiles"], 4);
    EXPECT_EQ(view["totalNodes"], 10);
    EXPECT_EQ(view["totalEdges"], 7);
    EXPECT_EQ(view["trimmed"], false);
}

TEST(BrainGraphView, CapsFilesAndLinks) {
    for (std::size_t files : {k_graph_view_file_limit, k_graph_view_file_limit + 1}) {
        ProjectGraph g;
        for (std::size_t i = 0; i < files; ++i) {
            g.files.push_back("f" + std::to_string(i) + ".c");
            g.nodes.push_back({static_cast<std::uint32_t>(i), "n", "L2", 0});
        }
        // File 0 links to every other file; the last one's single link makes it no lighter.
        for (std::size_t i = 1; i < files; ++i) g.edges.push_back({0, static_cast<std::uint32_t>(i), "calls"});
        g.nodes.push_back({1, "extra", "L3", 0});  // file 1 has one symbol more than the rest
        const auto view = graph_view(g);
        EXPECT_EQ(view["nodes"].size(), std::min(files, k_graph_view_file_limit));
        EXPECT_EQ(view["trimmed"], files > k_graph_view_file_limit);
        if (files > k_graph_view_file_limit) {
            EXPECT_EQ(view["nodes"][0]["path"], "f0.c");
            EXPECT_EQ(view["nodes"][1]["path"], "f1.c");
            EXPECT_EQ(view["nodes"].back()["path"], "f" + std::to_string(files - 2) + ".c");
        } else {
            EXPECT_EQ(view["nodes"].back()["path"], "f" + std::to_string(files - 1) + ".c");
        }
    }
    ProjectGraph g;
    for (std::uint32_t i = 0; i < 200; ++i) {
        g.files.push_back("f" + std::to_string(i));
        g.nodes.push_back({i, "n", "L2", 0});
    }
    for (std::uint32_t a = 0; a < 200; ++a)
        for (std::uint32_t b = a + 1; b < 200; ++b)
            for (std::uint32_t w = 0; w < (a == 0 && b == 199 ? 3u : 1u); ++w) g.edges.push_back({a, b, "calls"});
    const auto view = graph_view(g);
    EXPECT_EQ(view["links"].size(), k_graph_view_link_limit);
    EXPECT_EQ(view["links"][0], nlohmann::ordered_json::parse("[0,199,3]"));
}

TEST(BrainGraphView, OneFilesDefinitionsAndNeighbours) {
    ProjectGraph g;
    g.files = {"src/app/main.ts", "b.ts"};
    g.nodes = {{0, "main.ts", "L1", 0}, {0, "start()", "L12", 0}, {0, "anon", "", 0}, {1, "helper()", "L3", 0}};
    g.edges = {{1, 3, "calls"}, {3, 1, "calls"}, {1, 3, "imports"}, {0, 1, "contains"}, {1, 2, "calls"}};
    for (int i = 0; i < 120; ++i) g.nodes.push_back({0, "f" + std::to_string(i), "L" + std::to_string(i + 20), 0});
    auto answer = file_graph(g, "src\\app\\main.ts");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["path"], "src/app/main.ts");
    ASSERT_EQ((*answer)["defines"].size(), k_file_graph_symbol_limit);
    EXPECT_EQ((*answer)["defines"][0], nlohmann::ordered_json::parse(R"J({"name":"start()","line":"L12"})J"));
    EXPECT_EQ((*answer)["defines"][1]["name"], "f0");
    EXPECT_EQ((*answer)["uses"], nlohmann::ordered_json::parse(R"([{"path":"b.ts","links":2}])"));
    EXPECT_EQ((*answer)["usedBy"], nlohmann::ordered_json::parse(R"([{"path":"b.ts","links":1}])"));
    EXPECT_EQ(file_graph(g, "SRC/app/main.ts").error().message(), "that file is not in the graph");

    ProjectGraph many;
    many.files.push_back("hub.c");
    many.nodes.push_back({0, "hub", "L2", 0});
    for (std::uint32_t i = 1; i <= 45; ++i) {
        many.files.push_back("u" + std::to_string(i) + ".c");
        many.nodes.push_back({i, "u", "L2", 0});
        for (std::uint32_t k = 0; k < i; ++k) many.edges.push_back({i, 0, "calls"});
    }
    auto hub = *file_graph(many, "hub.c");
    ASSERT_EQ(hub["usedBy"].size(), k_file_graph_neighbour_limit);
    EXPECT_EQ(hub["usedBy"][0]["path"], "u45.c");
    EXPECT_EQ(hub["usedBy"].back()["links"], 16);
}

struct ProgressRun {
    runtime::ManualClock clock;
    std::vector<std::pair<int, std::string>> reports;
    GraphBuildProgress progress;

    explicit ProgressRun(std::optional<GraphStageTimes> previous = std::nullopt)
        : progress(previous, clock.mono(), [this](std::uint8_t p, const std::string& s) { reports.emplace_back(p, s); }) {
        runtime::set_clock_for_tests(&clock);
    }
    ~ProgressRun() { runtime::set_clock_for_tests(nullptr); }
    std::pair<int, std::string> tick(std::chrono::milliseconds after, std::optional<std::string> line = std::nullopt) {
        clock.advance(after);
        progress(line);
        return reports.empty() ? std::pair<int, std::string>{-1, ""} : reports.back();
    }
};

TEST(BrainBuildProgress, PercentAndStepFromTheToolsLines) {
    {
        ProgressRun run;
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0)), (std::pair<int, std::string>{0, "Finding your code"}));
        EXPECT_EQ(run.tick(std::chrono::milliseconds(3000)).first, 10);
        EXPECT_EQ(run.tick(std::chrono::hours(1)).first, 11);
        const auto sent = run.reports.size();
        run.tick(std::chrono::milliseconds(100));
        EXPECT_EQ(run.reports.size(), sent) << "an unchanged percent and step are not sent again";
    }
    {
        ProgressRun run;
        EXPECT_EQ(run.tick(std::chrono::milliseconds(10), "AST extraction: 7/20 files"),
                  (std::pair<int, std::string>{57, "Reading files - 7 of 20"}));
        EXPECT_EQ(run.tick(std::chrono::milliseconds(10), "AST extraction: x/20").second, "Reading files - 7 of 20");
        EXPECT_EQ(run.tick(std::chrono::milliseconds(10), "AST extraction: 20/20").second, "Linking the map");
        EXPECT_EQ(run.tick(std::chrono::milliseconds(10), "[graphify extract] wrote /o/graphify-out/graph.json"),
                  (std::pair<int, std::string>{99, "Almost done"}));
        EXPECT_TRUE(run.progress.stage_times(run.clock.mono()));
    }
    {
        // A counted scan of 200 files: durations 3000, 5000 and 6400 ms, shares 20.625, 34.375, 44.
        ProgressRun run;
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0), "[graphify extract] found 200 code files").first, 20);
        EXPECT_EQ(run.tick(std::chrono::milliseconds(5000)).first, 51);  // 0.9 of the reading share
    }
    {
        ProgressRun run;
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0), "AST extraction on 42 files").second, "Linking the map");
    }
    {
        ProgressRun run;
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0), "[graphify extract] 0 code files changed; 9 unchanged").second,
                  "Linking the map");
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0), "[graphify extract] 5 code files changed; 9 unchanged").second,
                  "Linking the map");
    }
    {
        // Short earlier stages are raised to a weight of 0.04: shares of about 3.70, 3.70, 91.60.
        ProgressRun run(GraphStageTimes{500, 500, 100'000});
        run.tick(std::chrono::milliseconds(0), "[graphify extract] found 5 code files");
        EXPECT_EQ(run.tick(std::chrono::milliseconds(0), "AST extraction: 5/5").first, 7);
        GraphBuildProgress fresh(std::nullopt, run.clock.mono(), {});
        EXPECT_FALSE(fresh.stage_times(run.clock.mono()));
    }
}

TEST(BrainGraphRecords, KeysFoldersAndJson) {
    BrainFolders folders;
    const auto p = folders.project("Proj", {{"sub/keep", ""}});
    folders.project("proj", {});
    fs::create_symlink(p, folders.projects / "ln");
    EXPECT_EQ(graph_project_key(p.string() + "/"), graph_project_key(p.string()));
    EXPECT_EQ(graph_project_key((folders.projects / "ln").string()), graph_project_key(p.string()));
    EXPECT_EQ(graph_project_key((p / "sub" / "..").string()), graph_project_key(p.string()));
    EXPECT_NE(graph_project_key((folders.projects / "proj").string()), graph_project_key(p.string()));
    EXPECT_EQ(graph_project_key((p / "not" / "yet").string()), graph_project_key(p.string()) + "\\not\\yet");
    EXPECT_EQ(graph_project_key("/"), "");
    const std::string odd = folders.projects.string() + "/bad\xff";
    EXPECT_EQ(graph_project_key(odd), graph_project_key(odd));
    EXPECT_NE(graph_project_key(odd).find("\xEF\xBF\xBD"), std::string::npos);
    const std::string name = project_graph_dir(p.string())->filename().string();
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);

    BrainGraphInfo info;
    info.project = "/p";
    EXPECT_EQ(brain_graph_json(info),
              R"({"project":"/p","state":"none","nodes":0,"edges":0,"files":0,"builtAt":null,"message":null,"percent":null,"step":null})");
    // Progress for a project whose build is not running changes nothing and says nothing.
    testing::RecordedEvents events;
    set_graph_build_progress(events.sink(), graph_project_key(p.string()), 50, "Reading files");
    EXPECT_TRUE(events.empty());

    // meta.json without graph.json: "none" with its counts; counts of another type are 0.
    BrainFolders::write(*project_graph_dir(p.string()) / "meta.json", R"({"nodes":"7","edges":12,"files":-1})");
    const auto status = project_graph_status(p.string());
    EXPECT_EQ(status.state, "none");
    EXPECT_EQ(status.nodes, 0u);
    EXPECT_EQ(status.edges, 12u);
    EXPECT_EQ(status.files, 0u);
    EXPECT_FALSE(status.built_at);
}

}  // namespace

}  // namespace brind::knowledge
