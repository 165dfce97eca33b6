// The final disk check against real files and the run checkpoint the real file tools keep:
// files lost, reverted, removed and recreated, reformatted, and names in the summary.
#include "agent/step/disk_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "agent/step_fixture.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/path_operations.hpp"
#include "fixtures/files.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using brind::testing::put_file;

constexpr std::string_view k_back_to_old =
    " - back to how it was before this run: the change was lost or reverted by a later step";

struct DiskCheck : ::testing::Test {
    brind::testing::TempDir tmp{"brind-disk"};
    fs::path project = tmp.path() / "project";
    fs::path checkpoints = tmp.path() / "checkpoints";
    test::Page page;
    StepContext context;
    RunWorkRecord record;

    DiskCheck() {
        fs::create_directories(project);
        context.session_id = "disk-1";
        context.events = page.emitter;
        context.project_folder = project;
        tools::ToolContext env;
        env.workspace_root = project.string();
        env.checkpoint_dir = checkpoints.string();
        env.session_id = context.session_id;
        context.tool_env = env;
    }

    void tool_write(const std::string& rel, const std::string& content) {
        auto r = tools::tool_write_file(*context.tool_env, json{{"path", rel}, {"content", content}});
        ASSERT_TRUE(r) << r.error().message();
    }
    void tool_delete(const std::string& rel) {
        auto r = tools::tool_delete_path(*context.tool_env, json{{"path", rel}});
        ASSERT_TRUE(r) << r.error().message();
    }
    void shell(const std::string& line) {
        const std::string command = "cd '" + project.string() + "' && " + line + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << line;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& e : page.of("notice")) out.push_back(e["text"].get<std::string>());
        return out;
    }
    CheckOutcome check(std::string_view summary = "Done.") { return final_disk_check(context, record, summary); }
};

TEST_F(DiskCheck, FilesLeftAsWrittenAreVerified) {
    tool_write("src/app.ts", "export const a = 1;\n");
    EXPECT_EQ(check(), CheckOutcome::none());
    EXPECT_EQ(record.changed_files, 1u);
    EXPECT_EQ(notices(), std::vector<std::string>{"Verified: the changed file is saved on disk as written."});

    // Larger than one read, so the hash is carried across chunks.
    tool_write("assets/big.txt", std::string(200'000, 'x') + "end");
    EXPECT_EQ(check(), CheckOutcome::none());
    EXPECT_EQ(record.changed_files, 2u);
    EXPECT_EQ(notices().back(), "Verified: the 2 changed files are saved on disk as written.");
}

TEST_F(DiskCheck, AFileResetByGitIsSentBackTwiceThenNoted) {
    put_file(project / "src/app.ts", "const a = 1;\n");
    shell("git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm start");
    tool_write("src/app.ts", "const a = 2;\n");  // the same size as before: only the bytes tell
    shell("git checkout -- src/app.ts");

    const std::string line = "- src/app.ts" + std::string(k_back_to_old);
    const CheckOutcome nudge = CheckOutcome::nudge(
        "Not finished yet: the final check found files that are not on disk the way this run left them, so the run "
        "continues.\n" +
        line +
        "\nRe-open each one, write or restore what is missing (or correct the summary if a name is wrong), then call "
        "done again.");
    EXPECT_EQ(check(), nudge);
    EXPECT_EQ(check(), nudge);
    EXPECT_EQ(check(), CheckOutcome::note("\n\n**Not confirmed on disk:**\n" + line));
    EXPECT_EQ(record.disk_check_nudges, 2u);
    EXPECT_EQ(record.changed_files, 1u);
    const std::string sent_back = "Checked the files this run changed: 1 not saved as written - sent back to fix "
                                  "before finishing.";
    EXPECT_EQ(notices(), (std::vector<std::string>{sent_back, sent_back,
                                                   "Some changed files could not be confirmed on disk (1)."}));
}

TEST_F(DiskCheck, OtherChangesAfterTheRunsWriteAreAccepted) {
    put_file(project / "src/app.ts", "const a=1\n");
    tool_write("src/app.ts", "const a=2\n");
    put_file(project / "src/app.ts", "const a = 2;\n");  // a formatter ran over it
    put_file(project / "src/same.ts", "aaaa");
    tool_write("src/same.ts", "bbbb");
    put_file(project / "src/same.ts", "cccc");  // the same size, other bytes, and not the old ones
    EXPECT_EQ(check(), CheckOutcome::none());
    EXPECT_EQ(notices(), std::vector<std::string>{"Verified: the 2 changed files are saved on disk as written."});
}

TEST_F(DiskCheck, LostAndReturningFiles) {
    put_file(project / "keep.txt", "kept before");
    tool_write("keep.txt", "kept by the run");
    fs::remove(project / "keep.txt");  // existed before the run: its loss counts

    tool_write("tmp/scratch.log", "scratch");
    fs::remove_all(project / "tmp");  // made and removed during the run, never named: no loss

    put_file(project / "old.cfg", "old");
    tool_delete("old.cfg");
    put_file(project / "old.cfg", "old again");  // a later command brought it back

    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.kind, CheckOutcome::Kind::nudge);
    EXPECT_NE(outcome.text.find("\n- keep.txt - written in this run, but it is no longer on disk\n"
                                "- old.cfg - removed in this run, but it is back on disk\nRe-open"),
              std::string::npos)
        << outcome.text;
    EXPECT_EQ(outcome.text.find("scratch"), std::string::npos);
    EXPECT_EQ(record.changed_files, 1u);
    EXPECT_EQ(notices().back(),
              "Checked the files this run changed: 2 not saved as written - sent back to fix before finishing.");
}

TEST_F(DiskCheck, FilesUnderAFolderTheRunDeletedAreNotLost) {
    put_file(project / "gen/out.txt", "old output");
    tool_write("gen/out.txt", "new output");  // existed before, so a plain loss would count
    auto r = tools::tool_delete_path(*context.tool_env, json{{"path", "gen"}, {"recursive", true}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(check(), CheckOutcome::none());
}

TEST_F(DiskCheck, NamesInTheSummaryMustExist) {
    tool_write("src/app.ts", "x");
    tool_write("gen/new.ts", "made by the run");
    fs::remove(project / "gen/new.ts");  // new in this run, but the summary claims it
    const std::string summary =
        "Wrote `./src/app.ts` and `src/missing.ts` and `gen/new.ts`; see `README.md`, `https://example.com/a/b.ts` "
        "and `" + (tmp.path() / "outside/gone.md").string() + "`.";
    const CheckOutcome outcome = check(summary);
    EXPECT_EQ(outcome.kind, CheckOutcome::Kind::nudge);
    EXPECT_NE(outcome.text.find("\n- gen/new.ts - written in this run, but it is no longer on disk\n"
                                "- src/missing.ts - named in the summary, but no such file exists\n"
                                "- gen/new.ts - named in the summary, but no such file exists\n- " +
                                (tmp.path() / "outside/gone.md").string() +
                                " - named in the summary, but no such file exists\nRe-open"),
              std::string::npos)
        << outcome.text;
    EXPECT_EQ(outcome.text.find("README"), std::string::npos);
    EXPECT_EQ(outcome.text.find("example.com"), std::string::npos);
    EXPECT_EQ(record.changed_files, 2u);
}

TEST_F(DiskCheck, ACopyKeptInlineAndAMoveAreReadFromTheCheckpoint) {
    const std::string a = (project / "a.txt").string();
    const std::string moved = (project / "moved.txt").string();
    threads::RunCheckpoint c{context.session_id, {}, {}};
    c.snapshots.push_back({.absolute_path = a, .existed = true, .content = "before"});
    c.snapshots.push_back({.absolute_path = moved, .existed = false, .moved_from = (project / "m.txt").string()});
    c.written.push_back({a, true, 5, 1});
    c.written.push_back({moved, true, 5, 1});
    ASSERT_TRUE(threads::save_run_checkpoint(checkpoints, c));
    put_file(a, "before");
    put_file(moved, "whatever");  // a move has no earlier content to go back to
    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.kind, CheckOutcome::Kind::nudge);
    EXPECT_NE(outcome.text.find("\n- a.txt" + std::string(k_back_to_old) + "\nRe-open"), std::string::npos)
        << outcome.text;
}

TEST_F(DiskCheck, NothingHappensWithoutACheckpointOrItsContext) {
    record.changed_files = 7;
    EXPECT_EQ(check("see `src/missing.ts`"), CheckOutcome::none()) << "no checkpoint file yet";

    tool_write("src/app.ts", "x");
    fs::remove(project / "src/app.ts");
    StepContext no_project = context;
    no_project.project_folder.reset();
    no_project.tool_env->workspace_root.clear();
    EXPECT_EQ(final_disk_check(no_project, record, "see `src/missing.ts`"), CheckOutcome::none());
    StepContext no_session = context;
    no_session.session_id.clear();
    no_session.tool_env->session_id.clear();
    EXPECT_EQ(final_disk_check(no_session, record, "see `src/missing.ts`"), CheckOutcome::none());
    EXPECT_EQ(record.changed_files, 7u);
    EXPECT_TRUE(notices().empty());
}

TEST_F(DiskCheck, ASubagentGetsTheOutcomeButSendsNoNotice) {
    tool_write("src/app.ts", "x");
    context.depth = 1;
    EXPECT_EQ(check(), CheckOutcome::none());
    EXPECT_EQ(check("`src/missing.ts`").kind, CheckOutcome::Kind::nudge);
    EXPECT_TRUE(notices().empty());
}

TEST(SummaryFileNames, OnlyPathLikeNamesBetweenBackticks) {
    const fs::path project = "/p";
    const struct {
        std::string summary;
        std::vector<std::string> names;
    } cases[] = {
        {"`src/a.ts`", {"/p/src/a.ts"}},
        {" ` ./src/a.ts ` and `.\\b\\c.rs`", {"/p/src/a.ts", "/p/b\\c.rs"}},
        {"`/etc/hosts.conf`", {"/etc/hosts.conf"}},
        {"`src/a.ts` `src/a.ts` `./src/a.ts`", {"/p/src/a.ts"}},
        {"`README.md` `Makefile` `src/Makefile` `src/` `src/..` `src/.env`", {}},
        {"`src/a b.ts` `https://x.io/a.ts` `src/*.ts` `--out=dist/a.js` `src/a.toolong`", {}},
        {"`src/a.tsx6` `src/a.ts_x`", {"/p/src/a.tsx6"}},
        {"`" + std::string(196, 'd') + "/a.ts`", {}},
        {"`" + std::string(195, 'd') + "/a.ts`", {"/p/" + std::string(195, 'd') + "/a.ts"}},
        {"text `src/a.ts` more `src/b.ts", {"/p/src/a.ts"}},  // the last backtick has no pair
        {"`code` src/c.ts `src/d.ts`", {"/p/src/d.ts"}},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_file_names(c.summary, project), c.names) << c.summary;
}

}  // namespace
}  // namespace brind::agent
