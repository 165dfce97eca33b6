#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/fake_app.hpp"
#include "fixtures/temp_dir.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/commands/command_guards.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WholeDriveGuard, RefusesOnlyRecursiveSearchesFromADriveRoot) {
    struct Case {
        const char* command;
        bool refused;
    };
    const Case cases[] = {
        {"Get-ChildItem -Path C: -Recurse -Filter *.jar", true},
        {"Get-ChildItem -Path C: -Recurse -Filter *.jar -Depth 2", false},
        {"Get-ChildItem -Path C: -Recurse -Filter *.jar -Depth 5", true},
        {"Get-ChildItem -Path C: -Recurse -Depth +3", false},
        {"Get-ChildItem -Path C: -Recurse -Depth -", true},
        {"Get-ChildItem -Path C: -Recurse -Depth 00000000000000000000002", false},
        {"gci -Path:C:\\ -Recurse", true},
        {"dir /s %SystemDrive%\\*.log", true},
        {"dir /s ${env:SystemDrive}\\setup.exe", true},
        {"find / -name x", true},
        {"find /* -name x", true},
        {"find . -name x", false},
        {"ls -r /", false},
        {"cd src && dir /s", false},
        {"tree C:/", true},
        {"tree c:/windows", false},
        {"grep -r needle c:/users/me", false},
        {"grep --recursive needle D:\\*", true},
        {"echo find; ls c:", false},
        {"cd /tmp\nfind / -name core", true},
        {"FIND \"C:\" x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(searches_whole_drive(c.command), c.refused) << c.command;
}

// A fixture of built-in skill files: three kit files, one nested file and one of another skill
// that are not part of the kit.
BuiltinSkillFiles kit_table() {
    return std::make_shared<const std::vector<BuiltinSkillFile>>(std::vector<BuiltinSkillFile>{
        {"motion-video", "assets/finish-film.mjs", "film\n"},
        {"motion-video", "assets/a.mjs", "a\nb\n"},
        {"motion-video", "assets/b.css", "x\n"},
        {"motion-video", "assets/c.js", "c1\n"},
        {"motion-video", "assets/sub/deep.js", "deep\n"},
        {"other", "assets/z.js", "z\n"},
        {"motion-video", "references/kit.md", "kit\n"},
    });
}

struct CommandArms : ::testing::Test {
    brind::testing::TempDir tmp;
    fs::path ws = tmp.path() / "ws";
    fs::path video = ws / "video";
    fs::path checkpoints = tmp.path() / "checkpoints";
    ToolContext ctx;
    CommandArmServices services;

    CommandArms() {
        fs::create_directories(video);
        ctx.workspace_root = ws.string();
        ctx.checkpoint_dir = checkpoints.string();
        ctx.session_id = "guards-1";
        ctx.stop = runtime::make_cancel_token();
        services.skill_files = kit_table();
    }
    static void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Result<json> run(const json& args, std::string_view name = "run_command") {
        return tool_command(services, ctx, name, args);
    }
};

TEST_F(CommandArms, WholeDriveSearchRunsNothing) {
    auto got = run({{"command", "touch made; find / -name x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), whole_drive_refusal());
    EXPECT_NE(got.error().message().find("`command -v java`"), std::string::npos);
    EXPECT_EQ(got.error().message().find("where.exe"), std::string::npos);
    EXPECT_FALSE(fs::exists(ws / "made"));
    EXPECT_EQ(run(json::object()).error().message(), "missing string argument 'command'");
}

TEST_F(CommandArms, KitRestoreKeepsEqualFilesWritesTheRestAndUndoGivesTheUsersBack) {
    put(video / "finish-film.mjs", "film\r\n");
    put(video / "a.mjs", "a\r\nb\r\n");  // equal but for line ends
    put(video / "c.js", "mine\n");       // the user's change
    // b.css is missing.
    auto got = run({{"command", "cat video/c.js video/b.css && echo .mjs"}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["stdout"], "c1\nx\n.mjs\n");  // put back before the command ran
    EXPECT_EQ((*got)["kit_restored"]["files"], json({"b.css", "c.js"}));
    EXPECT_NE((*got)["kit_restored"]["note"].get<std::string>().find("Never edit the kit's tools"), std::string::npos);
    EXPECT_EQ(bytes_of(video / "a.mjs"), "a\r\nb\r\n");
    EXPECT_EQ(bytes_of(video / "finish-film.mjs"), "film\r\n");
    EXPECT_FALSE(fs::exists(video / "deep.js"));
    EXPECT_FALSE(fs::exists(video / "sub"));
    EXPECT_FALSE(fs::exists(video / "z.js"));

    ASSERT_TRUE(threads::restore_run_checkpoint(checkpoints, ctx.session_id));
    EXPECT_EQ(bytes_of(video / "c.js"), "mine\n");
    EXPECT_FALSE(fs::exists(video / "b.css"));
}

TEST_F(CommandArms, KitIsLeftAloneWithoutAFilmScriptOrAnMjsCommand) {
    struct Case {
        const char* command;
        bool finish_film;
    };
    for (const Case c : {Case{"cat video/c.js", true}, Case{"echo node video/finish-film.mjs", false}}) {
        fs::remove_all(video);
        put(video / "c.js", "mine\n");
        if (c.finish_film) put(video / "finish-film.mjs", "film\n");
        auto got = run({{"command", c.command}});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(got->contains("kit_restored")) << c.command;
        EXPECT_EQ(bytes_of(video / "c.js"), "mine\n") << c.command;
    }
}

TEST_F(CommandArms, FailedCommandKeepsItsErrorAfterAKitRestore) {
    put(video / "finish-film.mjs", "film\n");
    auto got = run({{"command", "echo .mjs >&2; exit 3"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "exit 3: .mjs");
    EXPECT_EQ(bytes_of(video / "c.js"), "c1\n");
}

TEST_F(CommandArms, BackgroundOutputAnnouncesTheFirstLocalServerByPrefixOrder) {
    struct Case {
        const char* output;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"  Local:   http://localhost:\x1b[1m5173\x1b[22m/\n", "http://localhost:5173/"},
        {"at http://127.0.0.1:8000/app then http://localhost:3000", "http://localhost:3000/"},
        {"http://localhost:123456/", std::nullopt},
        {"http://localhost:123456/ or https://127.0.0.1:8443/x'", "https://127.0.0.1:8443/x"},
        {"\"http://localhost:8080/path?q=1\" ready", "http://localhost:8080/path?q=1"},
        {"http://localhost:4000, http://localhost:5000", "http://localhost:4000/"},
        {"\x1b]0;title\x07http://localhost:9/", "http://localhost:9/"},
        {"listening on port 3000", std::nullopt},
    };
    fakes::FakeApp app;
    ctx.app = &app;
    for (const Case& c : cases) {
        std::string printed = c.output;
        services.jobs.spawn = [&](const ToolContext&, std::string_view command, std::optional<std::string> wait_for,
                                  std::optional<std::uint64_t> wait_seconds) -> Result<json> {
            EXPECT_EQ(command, "npm run dev");
            EXPECT_EQ(wait_for, "Local");
            EXPECT_EQ(wait_seconds, 20u);
            return json{{"id", "job1"}, {"output", printed}};
        };
        const std::size_t before = app.emitted().size();
        auto got = run({{"command", "npm run dev"}, {"background", "yes"}, {"waitFor", "Local"}, {"waitSeconds", "20"}});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ((*got)["output"], printed);
        auto emitted = app.emitted();
        if (!c.url) {
            EXPECT_EQ(emitted.size(), before) << c.output;
            continue;
        }
        ASSERT_EQ(emitted.size(), before + 1) << c.output;
        EXPECT_EQ(emitted.back().first, "dev-server-url");
        EXPECT_EQ(emitted.back().second, json({{"url", *c.url}, {"session", "guards-1"}})) << c.output;
    }
}

TEST_F(CommandArms, CommandOutputAnnouncesAndMissingPartsAreSaid) {
    fakes::FakeApp app;
    services.jobs.read_output = [](std::string_view id, std::optional<std::string>, std::optional<std::uint64_t> secs,
                                   const runtime::CancelToken&) -> Result<json> {
        EXPECT_EQ(id, "job2");
        EXPECT_EQ(secs, std::nullopt);
        return json{{"output", "https://localhost:8443"}};
    };
    ASSERT_TRUE(run({{"id", "job2"}}, "command_output"));  // no application handle: nothing to tell
    ctx.app = &app;
    ASSERT_TRUE(run({{"id", "job2"}}, "command_output"));
    ASSERT_EQ(app.emitted().size(), 1u);
    EXPECT_EQ(app.emitted()[0].second["url"], "https://localhost:8443/");

    const std::string none = "background commands are not available in this build yet";
    put(video / "finish-film.mjs", "film\n");
    EXPECT_EQ(run({{"command", "touch made.mjs"}, {"background", true}}).error().message(), none);
    EXPECT_FALSE(fs::exists(ws / "made.mjs"));
    EXPECT_FALSE(fs::exists(video / "c.js"));  // the kit is not touched for a call that cannot run
    EXPECT_EQ(run({{"id", "job1"}}, "command_stop").error().message(), none);
    EXPECT_EQ(run(json::object(), "command_stop").error().message(), "missing string argument 'id'");
}

TEST(DelegationArms, ShapeTheAgentsAnswers) {
    ToolContext ctx;
    ctx.workspace_root = "/ws";
    DelegationAgent agent;
    const std::string none = "the delegation agent is not available in this build yet";
    EXPECT_EQ(tool_delegation(agent, ctx, "pi_list", json::object()).error().message(), none);
    EXPECT_EQ(tool_delegation(agent, ctx, "pi_run", {{"prompt", "x"}}).error().message(), none);
    EXPECT_EQ(tool_delegation(agent, ctx, "pi_install", {{"source", "x"}}).error().message(), none);
    EXPECT_EQ(tool_delegation(agent, ctx, "pi_install", json::object()).error().message(),
              "missing string argument 'source'");

    int exit_code = 2;
    agent.run = [&](const ToolContext&, std::string_view prompt, std::optional<std::string> model) -> Result<DelegationRun> {
        EXPECT_EQ(prompt, "fix it");
        EXPECT_EQ(model, std::nullopt);
        return DelegationRun{" word \n", exit_code, exit_code == 0};
    };
    EXPECT_EQ(tool_delegation(agent, ctx, "pi_run", {{"prompt", "fix it"}, {"model", 3}}).error().message(),
              "the delegated agent exited with code 2: word");
    exit_code = 0;
    EXPECT_EQ(*tool_delegation(agent, ctx, "pi_run", {{"prompt", "fix it"}}),
              json({{"ok", true}, {"exitCode", 0}, {"output", " word \n"}}));

    agent.status = [](const std::string& root) -> Result<DelegationStatus> {
        EXPECT_EQ(root, "/ws");
        return DelegationStatus{.packages = {{"npm:x", "x", std::nullopt, true}}};
    };
    EXPECT_EQ(*tool_delegation(agent, ctx, "pi_list", json::object()),
              json({{"installed", false},
                    {"version", nullptr},
                    {"binary", nullptr},
                    {"error", nullptr},
                    {"packages", {{{"source", "npm:x"}, {"name", "x"}, {"path", nullptr}, {"filtered", true}}}}}));
    agent.install = [](std::string_view source, const std::string&) -> Result<std::string> {
        return "installed " + std::string(source);
    };
    EXPECT_EQ(*tool_delegation(agent, ctx, "pi_install", {{"source", "git:a/b"}}),
              json({{"ok", true}, {"source", "git:a/b"}, {"output", "installed git:a/b"}}));
}

}  // namespace
}  // namespace brind::tools
