#include "agent/prompt/context_sections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/turn/agent_run.hpp"
#include "agent/prompt/context_texts.hpp"
#include "agent/prompt/roblox_context.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/step_loop.hpp"
#include "mcp/connectors_file.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "state/model_route.hpp"
#include "state/paths.hpp"
#include "state/project_prefs.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_turn_capturing_request;

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

void write(const fs::path& file, std::string_view body = "") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
}

// Enabled connectors of these ids in the data folder's connectors.json.
void save_connectors(const fs::path& data_dir, const std::vector<std::string>& ids) {
    std::vector<mcp::Connector> list;
    for (const auto& id : ids) {
        mcp::Connector c;
        c.id = id;
        c.name = id;
        c.kind = "stdio";
        c.command = "true";
        c.enabled = true;
        list.push_back(c);
    }
    fs::create_directories(data_dir);
    ASSERT_TRUE(mcp::save_connectors_file(data_dir, list));
}

// One whole turn against the loopback server, with an open project and the given services;
// the system prompt is what the server received.
struct ContextTurn {
    brind::testing::WireServer server;
    test::DataHome home{server.base_url("/v1")};
    test::Page page;
    brind::testing::TempDir project{"brind-ctx-project"};
    state::Settings settings;
    ContextServices context;

    ContextTurn() {
        state::reset_project_prefs_for_tests();
        settings = test::loopback_settings(home.root.path() / "ws");
        settings.max_iterations = 5;
    }
    ~ContextTurn() { state::reset_project_prefs_for_tests(); }

    AgentTurn turn(std::string prompt, AgentMode mode = AgentMode::auto_) {
        AgentTurn t;
        t.session_id = "ctx-1";
        t.prompt = std::move(prompt);
        t.mode = mode;
        return t;
    }

    std::string prompt_of(const AgentTurn& t, bool open_project = true) {
        auto services = std::make_shared<AgentServices>(
            AgentServices{.app = nullptr, .events = page.emitter, .data_dir = home.dir()});
        RunHookParts parts;
        parts.context = context;
        services->hooks = std::make_shared<const RunHooks>(build_run_hooks(std::move(parts)));
        auto app = state::AppState::create(settings, open_project ? std::optional(project.path()) : std::nullopt);
        auto stop = services->runs->begin_run(t.session_id);
        const json body = run_turn_capturing_request(server, RunEnv{services, app, stop, 1}, t, {"ok"});
        if (body.is_null()) return {};
        return body["messages"][0]["content"].get<std::string>();
    }
};

TEST(ContextSectionsTurn, ProjectWithProtectedFoldersAndVerify) {
    struct Case {
        const char* name;
        bool cargo;
        std::optional<std::string> saved_command;
        std::string tests;
    };
    const std::vector<Case> cases = {
        {"detected", true, std::nullopt, "runs `cargo test`"},
        {"saved wins", true, "make check", "runs `make check`"},
        {"none", false, std::nullopt, "looks for the tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContextTurn f;
        const std::string folder = f.project.path().string();
        f.settings.project_names[folder] = "Harbor Site";
        if (c.cargo) write(f.project.path() / "Cargo.toml", "[package]\n");
        fs::create_directories(f.project.path() / "live");
        fs::create_directories(f.project.path() / "data");
        state::ProjectPrefs prefs;
        prefs.verify = true;
        prefs.test_command = c.saved_command;
        prefs.protected_paths = {"live", "data"};
        (void)state::store_project_prefs(folder, prefs);  // no data folder: kept in memory
        const std::string stored = [&] {
            std::string out;
            for (const auto& p : state::project_prefs_for(folder).protected_paths) out += (out.empty() ? "" : "; ") + p;
            return out;
        }();

        const std::string prompt = f.prompt_of(f.turn("Fix the header"));
        EXPECT_TRUE(has(prompt, project_section("Harbor Site", folder)));
        EXPECT_TRUE(has(prompt, protected_folders_section(stored)));
        EXPECT_TRUE(has(stored, folder + "/live"));
        EXPECT_TRUE(has(prompt, "re-checks every file you changed, " + c.tests + " and reports the repo state"));
        // Sections come in their order: project, its preferences, then approvals.
        EXPECT_LT(prompt.find("\nPROJECT:"), prompt.find("\nPROTECTED FOLDERS:"));
        EXPECT_LT(prompt.find("\nPROTECTED FOLDERS:"), prompt.find("\nVERIFY BEFORE DONE"));
        EXPECT_LT(prompt.find("\nVERIFY BEFORE DONE"), prompt.find("\nAPPROVALS:"));
        // A Linux prompt names no Windows place.
        for (std::string_view windows : {"%TEMP%", "C:\\", "%LOCALAPPDATA%"})
            EXPECT_FALSE(has(prompt, windows)) << windows;
        EXPECT_TRUE(has(prompt, "for example under /tmp"));
    }
}

TEST(ContextSectionsTurn, WorkspaceFolderHasNoProjectSections) {
    ContextTurn f;
    const std::string prompt = f.prompt_of(f.turn("Hello"), false);
    ASSERT_FALSE(prompt.empty());
    EXPECT_FALSE(has(prompt, "\nPROJECT:"));
    EXPECT_FALSE(has(prompt, "\nVERIFY BEFORE DONE"));
}

TEST(ContextSectionsTurn, MemoryOnlyWithItsServiceAndNeverForAnEphemeralTurn) {
    struct Case {
        const char* name;
        bool service;
        bool ephemeral;
        bool memory;
    };
    for (const auto& c : std::vector<Case>{{"kept", true, false, true},
                                           {"ephemeral", true, true, false},
                                           {"no memory module", false, false, false}}) {
        SCOPED_TRACE(c.name);
        ContextTurn f;
        std::optional<fs::path> asked_for;
        if (c.service)
            f.context.memory_block = [&](const std::optional<fs::path>& folder) {
                asked_for = folder;
                return std::string("- [2026-01-02] The user likes tabs.\n");
            };
        auto t = f.turn("Tidy up");
        t.ephemeral = c.ephemeral;
        const std::string prompt = f.prompt_of(t);
        ASSERT_FALSE(prompt.empty());
        EXPECT_EQ(has(prompt, "\nMEMORY:"), c.memory);
        EXPECT_EQ(has(prompt, std::string(k_memory_section) + "- [2026-01-02] The user likes tabs.\n"), c.memory);
        if (c.memory) {
            EXPECT_EQ(asked_for, f.project.path());
        }
    }
}

TEST(ContextSectionsTurn, ApprovalsByLevelOnTheCodeSideOnly) {
    struct Case {
        std::string level;
        AgentMode mode;
        std::string_view expected;  // empty: no APPROVALS section
    };
    const std::vector<Case> cases = {
        {"yolo", AgentMode::auto_, {}},           {" Full-Access ", AgentMode::build, {}},
        {"ask", AgentMode::auto_, k_approvals_ask}, {"", AgentMode::auto_, k_approvals_ask},
        {"approve-for-me", AgentMode::plan, k_approvals_auto}, {"ask", AgentMode::chat, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ContextTurn f;
        f.settings.approval = c.level;
        const std::string prompt = f.prompt_of(f.turn("Go", c.mode), c.mode != AgentMode::chat);
        ASSERT_FALSE(prompt.empty());
        EXPECT_EQ(count_of(prompt, "\nAPPROVALS:"), c.expected.empty() ? 0u : 1u);
        if (!c.expected.empty()) {
            EXPECT_TRUE(has(prompt, c.expected));
        }
    }
}

// The facts of a turn built by hand, for the sections that need no whole turn.
struct SectionFacts {
    AgentTurn turn;
    state::Settings settings;
    state::ModelRoute route;
    std::optional<fs::path> folder;
    bool split = false;
    bool swarm = false;
    bool graph = false;

    std::string sections(const ContextServices& services) const {
        const bool chat = turn_side(turn.mode) == TurnSide::chat;
        TurnFacts facts{turn, settings, route, nullptr, folder, std::nullopt, chat, false, false, split, graph, swarm};
        return build_context_sections(facts, services);
    }
};

std::vector<SkillEntry> skills(std::size_t n, std::string description = "Does a thing") {
    std::vector<SkillEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"skill-" + std::to_string(i), description, "user", true, false, ""});
    return out;
}

TEST(ContextSections, SkillsListAtMostEightyEnabledOnes) {
    brind::testing::TempDir data{"brind-ctx-data"};
    ContextServices services;
    services.data_dir = data.path() / "store";
    std::vector<SkillEntry> list = skills(81);
    list.push_back({"switched-off", "Never listed", "user", false, false, ""});
    list.push_back({"reverse-engineer-anything", "Takes programs apart", "builtin", true, false, ""});
    services.skill_entries = [&](const std::optional<fs::path>&) { return list; };
    SectionFacts f;
    f.folder = data.path();

    // Without its connector the reverse-engineering skill is left out: 81 skills, 80 lines.
    std::string out = f.sections(services);
    EXPECT_TRUE(out.starts_with(std::string(k_skills_section) + std::string(k_skill_rules) + "- skill-0: Does a thing\n"));
    EXPECT_EQ(count_of(out, ": Does a thing\n"), 80u);
    EXPECT_TRUE(has(out, "- skill-79: Does a thing\n- ...and 1 more\n"));
    EXPECT_FALSE(has(out, "switched-off"));
    EXPECT_FALSE(has(out, "reverse-engineer-anything"));

    save_connectors(*services.data_dir, {"rea"});
    EXPECT_TRUE(has(f.sections(services), "- skill-79: Does a thing\n- ...and 2 more\n"));
    list.erase(list.begin() + 40, list.begin() + 81);
    out = f.sections(services);
    EXPECT_TRUE(has(out, "- skill-39: Does a thing\n- reverse-engineer-anything: Takes programs apart\n"));
    EXPECT_FALSE(has(out, "more\n"));

    // The Chat side has no skills.
    f.turn.mode = AgentMode::chat;
    EXPECT_FALSE(has(f.sections(services), "SKILLS:"));
}

TEST(ContextSections, CutsCountCharactersNotBytes) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    ContextServices services;
    const std::string long_description = repeat("é", 230);
    services.skill_entries = [&](const std::optional<fs::path>&) { return skills(1, long_description); };
    services.chat_groups = [&] {
        return std::vector<ChatGroupRecord>{{"g1", "Group", "  " + repeat("ü", 4'010) + "\n"}};
    };

    SectionFacts code;
    code.folder = fs::temp_directory_path();
    code.turn.custom_mode_name = " " + repeat("名", 45) + " ";
    code.turn.custom_mode_instructions = repeat("ж", 8'005);
    const std::string out = code.sections(services);
    EXPECT_TRUE(has(out, skill_line("skill-0", repeat("é", 220))));
    EXPECT_TRUE(has(out, custom_mode_section(repeat("名", 40), repeat("ж", 8'000))));

    SectionFacts chat;
    chat.turn.mode = AgentMode::chat;
    chat.turn.chat_group = "g1";
    EXPECT_TRUE(chat.sections(services).starts_with(group_instructions_section(repeat("ü", 4'000))));

    // Only white space: no section.
    code.turn.custom_mode_instructions = " \n\t ";
    EXPECT_FALSE(has(code.sections(services), "CUSTOM MODE"));
}

TEST(ContextSections, ChatGroupInstructionsAndFiles) {
    ContextServices services;
    std::vector<ChatGroupRecord> groups = {{"g1", "Trips", "  \n "}, {"g2", "Work", "Answer in French."}};
    services.chat_groups = [&] { return groups; };
    services.chat_group_files = [](std::string_view id) {
        if (id != "g1") return std::vector<fs::path>{};
        return std::vector<fs::path>{"/data/chat-group-files/g1/plan.pdf", "/data/chat-group-files/g1/map.png"};
    };
    SectionFacts f;
    f.turn.mode = AgentMode::chat;

    f.turn.chat_group = "g1";  // blank instructions: only the files
    EXPECT_EQ(f.sections(services), group_files_section("- /data/chat-group-files/g1/plan.pdf\n"
                                                        "- /data/chat-group-files/g1/map.png"));
    f.turn.chat_group = "g2";
    EXPECT_EQ(f.sections(services), group_instructions_section("Answer in French."));
    f.turn.chat_group = "gone";
    EXPECT_EQ(f.sections(services), "");
    f.turn.mode = AgentMode::auto_;  // the code side has no groups
    f.turn.chat_group = "g2";
    EXPECT_FALSE(has(f.sections(services), "GROUP"));
}

TEST(ContextSections, ResearchSplittingAndSwarm) {
    ContextServices none;
    SectionFacts f;
    f.turn.mode = AgentMode::chat;
    f.turn.research = ReportLength::long_;
    EXPECT_EQ(f.sections(none), research_report_section(2000, 3, 5));
    EXPECT_TRUE(has(f.sections(none), "about 2000 words") && has(f.sections(none), "and 3 to 5 sections"));

    SectionFacts split;
    split.folder = fs::temp_directory_path();
    split.settings.approval = "full";
    split.split = true;
    split.turn.mode = AgentMode::plan;
    EXPECT_EQ(split.sections(none), k_split_question_section);
    split.turn.mode = AgentMode::build;
    split.swarm = true;
    split.graph = true;
    EXPECT_EQ(split.sections(none),
              std::string(k_knowledge_graph_section) + std::string(k_split_job_section) + std::string(k_swarm_note));
}

TEST(ContextSections, KnowledgeGraphNeedsReadyToolsAndItsFile) {
    brind::testing::TempDir project{"brind-ctx-graph"};
    const fs::path graph = project.path() / "graph-out" / "graph.json";
    std::vector<fs::path> refreshed;
    ContextServices services;
    bool ready = true;
    services.graph_tools_ready = [&] { return ready; };
    services.graph_json_path = [&](const fs::path& folder) { return folder / "graph-out" / "graph.json"; };
    services.refresh_graph = [&](const fs::path& folder) { refreshed.push_back(folder); };
    AgentTurn code;
    AgentTurn chat;
    chat.mode = AgentMode::chat;

    EXPECT_FALSE(knowledge_graph_available(services, code, std::nullopt));
    EXPECT_FALSE(knowledge_graph_available(services, code, project.path()));  // no graph.json yet
    fs::create_directories(graph);                                             // a folder is not the file
    EXPECT_FALSE(knowledge_graph_available(services, code, project.path()));
    EXPECT_FALSE(knowledge_graph_available(services, chat, project.path()));
    EXPECT_EQ(refreshed, (std::vector<fs::path>{project.path(), project.path()}));  // code side only

    fs::remove(graph);
    write(graph, "{}");
    EXPECT_TRUE(knowledge_graph_available(services, code, project.path()));
    ready = false;
    EXPECT_FALSE(knowledge_graph_available(services, code, project.path()));
    EXPECT_FALSE(knowledge_graph_available(ContextServices{}, code, project.path()));
}

// Roblox: a project folder, the roblox-core skill and the PATH under the test's control.
struct RobloxFixture {
    brind::testing::ScopedEnv env;
    brind::testing::TempDir data{"brind-ctx-data"};
    brind::testing::TempDir bin{"brind-ctx-bin"};
    brind::testing::TempDir folder{"brind-ctx-roblox"};
    runtime::ManualClock clock;
    ContextServices services;
    SectionFacts facts;

    RobloxFixture() {
        services.data_dir = data.path();
        env.set("PATH", bin.path().c_str());
        runtime::set_clock_for_tests(&clock);
        reset_roblox_tool_search_for_tests();
        services.find_skill = [](const std::optional<fs::path>&, std::string_view name) -> std::optional<SkillEntry> {
            if (name != "roblox-core") return std::nullopt;
            return SkillEntry{"roblox-core", "Roblox basics", "builtin", true, false, "\n  Use Luau types.  \n"};
        };
        facts.folder = folder.path();
        facts.settings.approval = "full";
    }
    ~RobloxFixture() {
        reset_roblox_tool_search_for_tests();
        runtime::set_clock_for_tests(nullptr);
    }

    void tool(std::string_view name, mode_t mode) {
        write(bin.path() / name, "#!/bin/sh\n");
        ::chmod((bin.path() / name).c_str(), mode);
    }
};

TEST(ContextSectionsRoblox, ToolLineCountsOnlyExecutableFilesOfTheBareName) {
    RobloxFixture f;
    write(f.folder.path() / "default.project.json", "{}");
    f.tool("rojo", 0755);
    f.tool("wally", 0644);          // there, but not executable
    f.tool("stylua.exe", 0755);     // not the bare name
    fs::create_directories(f.bin.path() / "selene");  // a folder
    fs::create_symlink(f.bin.path() / "rojo", f.bin.path() / "lune");  // a link counts by its target

    const std::string out = f.facts.sections(f.services);
    EXPECT_EQ(out, std::string(k_roblox_section) + roblox_connector_not_added() + "\n" +
                       "Roblox command-line tools on this PC's PATH: rojo, lune. Missing: wally, stylua, selene, "
                       "luau-lsp.\n\nUse Luau types.\n");
}

TEST(ContextSectionsRoblox, ToolSearchIsKeptForFiveMinutes) {
    RobloxFixture f;
    EXPECT_EQ(roblox_tool_line(roblox_tools_on_path()),
              roblox_tools_none("rojo, wally, stylua, selene, luau-lsp, lune"));
    for (auto name : {"rojo", "wally", "stylua", "selene", "luau-lsp", "lune"}) f.tool(name, 0700);
    f.clock.advance(std::chrono::seconds(299));
    EXPECT_EQ(roblox_tools_on_path().present.size(), 0u);
    f.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(roblox_tool_line(roblox_tools_on_path()), roblox_tools_all("rojo, wally, stylua, selene, luau-lsp, lune"));
}

TEST(ContextSectionsRoblox, WhenTheWorkIsAboutRoblox) {
    struct Case {
        const char* name;
        std::string prompt;
        std::vector<llm::ChatMessage> history;
        const char* project_file;  // nullptr: none
        bool section;
        bool tool_line;
    };
    const std::vector<Case> cases = {
        {"a word of the prompt", "Make my Obby harder!", {}, nullptr, true, false},
        {"an assistant message", "go on", {{.role = "assistant", .content = "The RemoteEvent fires."}}, nullptr, true, false},
        {"a tool message does not count", "go on", {{.role = "tool", .content = "roblox"}}, nullptr, false, false},
        {"part of a word", "robloxian obbyist", {}, nullptr, false, false},
        {"a place file", "fix it", {}, "Level.RBXLX", true, true},
        {"a project file", "fix it", {}, "Wally.toml", true, true},
        {"nothing", "fix the login form", {}, nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RobloxFixture f;
        if (c.project_file) write(f.folder.path() / c.project_file);
        f.facts.turn.prompt = c.prompt;
        f.facts.turn.history = c.history;
        const std::string out = f.facts.sections(f.services);
        EXPECT_EQ(has(out, "\nROBLOX:"), c.section);
        EXPECT_EQ(has(out, "Roblox command-line tools"), c.tool_line);
    }
    // Without the core skill enabled there is no section.
    RobloxFixture f;
    f.facts.turn.prompt = "an obby";
    f.services.find_skill = [](const std::optional<fs::path>&, std::string_view) {
        return std::optional<SkillEntry>(SkillEntry{"roblox-core", "", "builtin", false, false, "x"});
    };
    EXPECT_EQ(f.facts.sections(f.services), "");
}

TEST(ContextSectionsRoblox, StudioConnectorLine) {
    RobloxFixture f;
    f.facts.turn.prompt = "roblox";
    auto line = [&] {
        const std::string out = f.facts.sections(f.services);
        const auto start = k_roblox_section.size();
        return out.substr(start, out.find('\n', start) - start);
    };
    EXPECT_EQ(line(), roblox_connector_not_added());
    save_connectors(*f.services.data_dir, {"roblox-studio"});
    EXPECT_EQ(line(), roblox_connector_not_connected());  // no live-server service
    std::string status = "starting";
    f.services.live_connector = [&](std::string_view id) -> std::optional<LiveConnectorState> {
        if (id != "roblox-studio") return std::nullopt;
        return LiveConnectorState{status, {"mcp__roblox-studio__run_code", "mcp__roblox-studio__list_roblox_studios"}};
    };
    EXPECT_EQ(line(), roblox_connector_not_connected());
    status = "connected";
    EXPECT_EQ(line(), roblox_connector_on("mcp__roblox-studio__list_roblox_studios, mcp__roblox-studio__run_code"));
}

}  // namespace
}  // namespace brind::agent
