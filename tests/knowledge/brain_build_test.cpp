// Project graph builds with the real graph tool: checks, records and events, the automatic
// build, and the agent's knowledge_graph tool on the graph they leave.

#include <cstdlib>

#include "brain_fixture.hpp"
#include "platform/clock.hpp"

namespace brind::knowledge {

namespace {

using testing::BrainFolders;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> k_small_project{
    {"src/util.py", "def helper(x):\n    return x + 1\n"},
    {"src/app.py", "from util import helper\nimport os\n\ndef main():\n    return helper(2)\n"},
};

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// Waits for the build of `project` to send its final record.
nlohmann::json final_event(BrainFolders& folders, std::size_t nth = 1) {
    nlohmann::json last;
    EXPECT_TRUE(testing::wait_until([&] {
        std::size_t finals = 0;
        for (const auto& p : folders.recorded.payloads("brain-graph")) {
            auto j = parsed(p);
            if (j["state"] != "building") ++finals, last = j;
        }
        return finals >= nth;
    }));
    return last;
}

class ScopedHome {
public:
    explicit ScopedHome(const fs::path& home) {
        if (const char* h = std::getenv("HOME")) old_ = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

TEST(BrainBuild, ABuildEndsReadyWithCountsThatEqualTheGraph) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    folders.install();
    const auto project = folders.project("app", k_small_project).string();
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), project));
    const auto done = final_event(folders);
    EXPECT_EQ(done["state"], "ready") << done.dump();
    auto graph = read_project_graph(project);
    ASSERT_TRUE(graph);
    EXPECT_EQ(done["nodes"], (*graph)->nodes.size());
    EXPECT_EQ(done["edges"], (*graph)->edges.size());
    EXPECT_EQ(done["files"], 2u);
    EXPECT_TRUE(done["builtAt"].is_number());
    EXPECT_TRUE(done["message"].is_null() && done["percent"].is_null() && done["step"].is_null());
    // The events went building (0, "Starting"), up to 100 "Done", then the final record.
    const auto events = folders.recorded.payloads("brain-graph");
    const auto first = parsed(events.front());
    EXPECT_EQ(first["percent"], 0);
    EXPECT_EQ(first["step"], "Starting");
    int last_percent = 0;
    for (const auto& e : events) {
        auto j = parsed(e);
        if (j["state"] != "building") continue;
        EXPECT_GE(j["percent"].get<int>(), last_percent) << e;
        last_percent = j["percent"];
    }
    EXPECT_EQ(last_percent, 100);
    const auto meta = testing::read_json_file(*project_graph_dir(project) / "meta.json");
    EXPECT_EQ(meta["project"], project);
    EXPECT_EQ(meta["nodes"], done["nodes"]);
    EXPECT_TRUE(meta["stages"].is_object());
    EXPECT_EQ(parsed(brain_graph_json(project_graph_status(project)))["state"], "ready");
}

TEST(BrainBuild, RefusedStartsSendNothing) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto project = folders.project("app", k_small_project).string();
    EXPECT_EQ(start_project_graph_build(folders.recorded.sink(), project).error().message(),
              "the brain is still getting ready");
    folders.install();
    const auto home = folders.project("home", {});
    ScopedHome scoped(home);
    struct Case {
        std::string path;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"/", "that folder is too big to map - open a project folder instead"},
             {home.string(), "that folder is too big to map - open a project folder instead"},
             {home.string() + "/", "that folder is too big to map - open a project folder instead"},
             {(folders.projects / "missing").string(), "that folder does not exist"},
             {(folders.projects / "app" / "src" / "app.py").string(), "that folder does not exist"},
         }) {
        auto r = start_project_graph_build(folders.recorded.sink(), c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
    EXPECT_TRUE(folders.recorded.payloads("brain-graph").empty());
}

TEST(BrainBuild, OneFolderWrittenThreeWaysIsOneBuildAndCaseMakesTwoProjects) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    folders.install();
    // The builds wait at a gate, so every start below meets the first one still running.
    const auto gate = folders.root.path() / "gate";
    BrainFolders::write(*graphify_binary_path(), "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                                     "' ]; do sleep 0.01; done\nexec '" + testing::k_graph_tool.string() +
                                                     "' \"$@\"\n");
    const auto project = folders.project("Proj", k_small_project);
    folders.project("proj", {{"x.go", "package x\nfunc X() {}\n"}});
    fs::create_symlink(project, folders.projects / "link");
    for (const auto& form : {project.string(), project.string() + "/", (folders.projects / "link").string(),
                             (project / "src" / "..").string()})
        ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), form)) << form;
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), (folders.projects / "proj").string()));
    BrainFolders::write(gate, "");
    final_event(folders, 2);
    std::size_t starts = 0;
    std::set<std::string> finished;
    for (const auto& p : folders.recorded.payloads("brain-graph")) {
        auto j = parsed(p);
        if (j["step"] == "Starting") ++starts;
        if (j["state"] == "ready") finished.insert(j["project"]);
    }
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(finished, (std::set<std::string>{project.string(), (folders.projects / "proj").string()}));
    EXPECT_NE(graph_project_key(project.string()), graph_project_key((folders.projects / "proj").string()));
    EXPECT_NE(*project_graph_dir(project.string()), *project_graph_dir((folders.projects / "proj").string()));
    EXPECT_EQ(project_graph_dir(project.string())->filename().string().size(), 16u);
}

TEST(BrainBuild, NoCodeFailsAndAFailedRebuildKeepsTheOldGraph) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    folders.install();
    const auto docs = folders.project("docs", {{"README.md", "# words\n"}}).string();
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), docs));
    auto done = final_event(folders);
    EXPECT_EQ(done["state"], "failed");
    EXPECT_EQ(done["message"], "there is no code in this folder to map yet");
    EXPECT_EQ(parsed(brain_graph_json(project_graph_status(docs)))["state"], "failed");

    const auto project = folders.project("app", k_small_project).string();
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), project));
    const auto first = final_event(folders, 2);
    ASSERT_EQ(first["state"], "ready");
    // The tool now fails: the rebuild ends with the old graph and says why.
    BrainFolders::write(*graphify_binary_path(), "#!/bin/sh\necho starting\necho 'boom: disk on fire' >&2\nexit 2\n");
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), project));
    const auto rebuilt = final_event(folders, 3);
    EXPECT_EQ(rebuilt["state"], "ready");
    EXPECT_EQ(rebuilt["nodes"], first["nodes"]);
    EXPECT_EQ(rebuilt["message"], "graphify could not map this folder: starting | boom: disk on fire");
    EXPECT_TRUE(read_project_graph(project));
    // While it ran, the rebuild showed the previous graph's counts.
    for (const auto& p : folders.recorded.payloads("brain-graph")) {
        auto j = parsed(p);
        if (j["state"] == "building" && j["project"] == project && j["step"] == "Starting" && j["nodes"] != 0)
            EXPECT_EQ(j["nodes"], first["nodes"]);
    }
}

TEST(BrainBuild, StartsLoopedAgainstTheEndNeverRunTwoTools) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    folders.install();
    // A tool that counts how many copies of itself run at once.
    const auto count = folders.root.path() / "count";
    BrainFolders::write(*graphify_binary_path(),
                        "#!/bin/sh\nif ! mkdir '" + count.string() + "' 2>/dev/null; then echo TWO >> '" +
                            count.string() + ".seen'; fi\nsleep 0.05\nrmdir '" + count.string() +
                            "' 2>/dev/null\necho 'found 0 code'\nexit 1\n");
    const auto project = folders.project("app", k_small_project).string();
    testing::RecordedEvents events;
    auto finals = [&] {
        std::size_t n = 0;
        for (const auto& p : events.payloads("brain-graph"))
            if (parsed(p)["state"] != "building") ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finals() < 10 && std::chrono::steady_clock::now() < until)
        (void)start_project_graph_build(events.sink(), project);
    EXPECT_GE(finals(), 10u);
    testing::wait_until([&] { return project_graph_status(project).state != "building"; });
    EXPECT_FALSE(fs::exists(count.string() + ".seen")) << "two tools ran for one project";
}

TEST(BrainBuild, TheAutomaticBuildWaitsItsIntervalPerProject) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto project = folders.project("app", k_small_project).string();
    // Still preparing: nothing starts and no time is noted.
    start_automatic_graph_build(folders.recorded.sink(), project);
    folders.install();
    // Without its program every build fails at once: the project keeps having no graph, so
    // later runs may try again, and no child runs on the test's clock.
    fs::remove(*graphify_binary_path());
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    auto starts = [&] {
        std::size_t n = 0;
        for (const auto& p : folders.recorded.payloads("brain-graph"))
            if (parsed(p)["step"] == "Starting") ++n;
        return n;
    };
    auto settle = [&] { testing::wait_until([&] { return project_graph_status(project).state != "building"; }); };
    start_automatic_graph_build(folders.recorded.sink(), project);
    settle();
    EXPECT_EQ(starts(), 1u);
    clock.advance(std::chrono::minutes(9));
    start_automatic_graph_build(folders.recorded.sink(), project);
    settle();
    EXPECT_EQ(starts(), 1u);
    clock.advance(std::chrono::minutes(1));
    start_automatic_graph_build(folders.recorded.sink(), project);
    settle();
    EXPECT_EQ(starts(), 2u);
    // The home folder: the time is noted, nothing starts.
    ScopedHome home(folders.projects / "app");
    clock.advance(std::chrono::minutes(10));
    start_automatic_graph_build(folders.recorded.sink(), project);
    EXPECT_EQ(starts(), 2u);
    runtime::set_clock_for_tests(nullptr);
}

TEST(BrainBuild, KnowledgeGraphToolAsksTheGraph) {
    BRIND_NEED_GRAPH_TOOL();
    BrainFolders folders;
    const auto project = folders.project("app", k_small_project);
    EXPECT_EQ(tool_knowledge_graph(project, {{"action", "explain"}, {"text", "helper"}}).error().message(),
              "the knowledge graph is not set up on this PC yet; use grep and read_file instead");
    folders.install();
    EXPECT_TRUE(tool_knowledge_graph(project, {{"action", "explain"}, {"text", "helper"}})
                    .error()
                    .message()
                    .starts_with("this project has no knowledge graph yet"));
    ASSERT_TRUE(start_project_graph_build(folders.recorded.sink(), project.string()));
    ASSERT_EQ(final_event(folders)["state"], "ready");

    auto explained = tool_knowledge_graph(project, {{"action", " explain "}, {"text", " helper "}});
    ASSERT_TRUE(explained) << explained.error().long_form();
    EXPECT_EQ((*explained)["action"], "explain");
    EXPECT_EQ((*explained)["text"], "helper");
    EXPECT_TRUE((*explained)["found"]);
    EXPECT_NE((*explained)["answer"].get<std::string>().find("called by"), std::string::npos);
    EXPECT_TRUE((*explained)["graphAgeMinutes"].is_number());

    auto near = tool_knowledge_graph(project, {{"action", "explain"}, {"text", "helpr"}});
    ASSERT_TRUE(near);
    EXPECT_TRUE((*near)["found"]);
    auto nothing = tool_knowledge_graph(project, {{"action", "affected"}, {"text", "zzqqxx"}});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE((*nothing)["found"]);
    auto hubs = tool_knowledge_graph(project, {{"action", "hubs"}, {"text", "ignored"}});
    ASSERT_TRUE(hubs);
    EXPECT_TRUE((*hubs)["found"]);

    struct Case {
        nlohmann::json args;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {nlohmann::json::object(), "query needs text: the question to look up"},
             {nlohmann::json::array(), "query needs text: the question to look up"},
             {{{"action", "path"}, {"text", "main"}}, "path needs text and to: the two names to connect"},
             {{{"action", "Query"}, {"text", "x"}}, "unknown action Query: use query, explain, path, affected or hubs"},
             {{{"action", "  "}}, "unknown action : use query, explain, path, affected or hubs"},
             {{{"action", "explain"}}, "explain needs text: the name to explain"},
             {{{"action", "affected"}, {"text", 3}}, "affected needs text: the name whose dependents to list"},
         }) {
        auto r = tool_knowledge_graph(project, c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
    }
    // A graph file from the future has no age.
    const auto graph = *project_graph_json_path(project.string());
    fs::last_write_time(graph, fs::file_time_type::clock::now() + std::chrono::hours(2));
    EXPECT_TRUE((*tool_knowledge_graph(project, {{"action", "hubs"}}))["graphAgeMinutes"].is_null());
    EXPECT_TRUE(project_graph_available(project));
}

}  // namespace

}  // namespace brind::knowledge
