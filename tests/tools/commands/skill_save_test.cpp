#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/commands/skill_save.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string k_motion = "export const é = 1;\n";  // bytes differ from characters

struct SkillSave : ::testing::Test {
    brind::testing::TempDir tmp;
    fs::path ws = tmp.path() / "ws";
    fs::path checkpoints = tmp.path() / "checkpoints";
    ToolContext ctx;
    SkillLibrary skills;
    std::vector<json> opened;  // what the opener was asked for, in order

    SkillSave() {
        fs::create_directories(ws);
        ctx.workspace_root = ws.string();
        ctx.checkpoint_dir = checkpoints.string();
        ctx.session_id = "skills-1";
        auto files = std::make_shared<const std::vector<BuiltinSkillFile>>(std::vector<BuiltinSkillFile>{
            {"motion-video", "assets/motion.js", k_motion},
            {"motion-video", "references/kit.md", "kit\n"},
            {"motion-video", "assets/lib/ease.js", "ease\n"},
            {"other", "assets/other.js", "other\n"},
            {"motion-video", "assets/style.css", "css\n"},
        });
        skills.files = files;
        // Opens from the table like the knowledge module: the text of a named file, the
        // instructions (no text) without one.
        skills.open = [this, files](const json& args, const std::string& root, const runtime::CancelToken&) -> Result<json> {
            EXPECT_EQ(root, ws.string());
            opened.push_back(args);
            const std::string name = args.value("name", "");
            if (!args.contains("file")) return json{{"name", name}, {"instructions", "how to"}};
            for (const BuiltinSkillFile& f : *files) {
                if (f.skill == name && f.path == args["file"]) return json{{"name", name}, {"file", f.path}, {"text", f.text}};
            }
            return fail("no such skill file");
        };
    }
    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Result<json> use(const json& args) { return tool_use_skill(skills, ctx, args); }
};

TEST_F(SkillSave, OneFileGoesIntoAFolderOrExactlyAtTheNamedPath) {
    struct Case {
        const char* save;
        const char* written;
    };
    for (const Case c : {Case{"video/", "video/motion.js"}, Case{"  video/kit.js ", "video/kit.js"},
                         Case{"new/deeper/", "new/deeper/motion.js"}, Case{"video", "video/motion.js"}}) {
        // "video" without a separator names the folder because the first case made it.
        auto got = use({{"name", "motion-video"}, {"file", "assets/motion.js"}, {"save", c.save}});
        ASSERT_TRUE(got) << c.save << ": " << got.error().message();
        const fs::path target = ws / c.written;
        EXPECT_EQ(bytes_of(target), k_motion) << c.save;
        EXPECT_EQ(*got, json({{"name", "motion-video"},
                              {"file", "assets/motion.js"},
                              {"saved", target.string()},
                              {"bytes", k_motion.size()},
                              {"note", "Saved into the project. Run or load it from this path; its text is not repeated here."}}));
    }
    EXPECT_FALSE(fs::exists(ws / "video/kit.js/motion.js"));
}

TEST_F(SkillSave, AFolderOfASkillSavesEachFileUnderItsOwnName) {
    for (const char* folder : {"assets", "assets/", "./assets", ".\\assets\\"}) {
        fs::remove_all(ws / "out");
        opened.clear();
        auto got = use({{"name", "motion-video"}, {"file", folder}, {"save", "out"}});
        ASSERT_TRUE(got) << folder << ": " << got.error().message();
        EXPECT_EQ((*got)["folder"], folder);
        EXPECT_EQ((*got)["name"], "motion-video");
        EXPECT_EQ((*got)["saved"], json({(ws / "out/motion.js").string(), (ws / "out/ease.js").string(),
                                         (ws / "out/style.css").string()}));
        EXPECT_NE((*got)["note"].get<std::string>().find("under its own name"), std::string::npos);
        EXPECT_EQ(bytes_of(ws / "out/ease.js"), "ease\n");
        EXPECT_FALSE(fs::exists(ws / "out/other.js"));
        ASSERT_EQ(opened.size(), 3u);
        EXPECT_EQ(opened[1], json({{"name", "motion-video"}, {"file", "assets/lib/ease.js"}}));
    }
}

TEST_F(SkillSave, BlankSaveIsAnOrdinaryOpenAndOtherInputIsRefused) {
    const json open_args{{"name", "motion-video"}, {"file", "assets/motion.js"}, {"save", " \t "}};
    auto got = use(open_args);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["text"], k_motion);
    EXPECT_EQ(opened.back(), open_args);  // passed on unchanged
    EXPECT_TRUE(fs::is_empty(ws));

    const std::string needs_file =
        R"(save needs file: name one of the skill's files to save, e.g. {"name": "motion-video", "file": "assets/motion.js", "save": "video/"})";
    EXPECT_EQ(use({{"name", "motion-video"}, {"save", "video/"}}).error().message(), needs_file);
    EXPECT_EQ(use({{"name", "motion-video"}, {"file", "assets/none.js"}, {"save", "video/"}}).error().message(),
              "no such skill file");
    EXPECT_EQ(use({{"name", "motion-video"}, {"file", "assets/motion.js"}, {"save", "../out/"}}).error().message(),
              "path escapes the workspace root");
    EXPECT_TRUE(fs::is_empty(ws));
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));

    EXPECT_EQ(tool_use_skill(SkillLibrary{}, ctx, open_args).error().message(),
              "use_skill is not available in this build yet");
}

TEST_F(SkillSave, OpenedResultsWithoutTextAreAlreadySavedOrRefused) {
    const std::string needs_file_start = "save needs file: ";
    struct Case {
        json opened;
        std::optional<json> reply;
    };
    const Case cases[] = {
        {{{"name", "n"}, {"saved", "/ws/video/x.js"}}, json{{"saved", "/ws/video/x.js"}, {"note", "Already saved at this path."}}},
        {{{"text", 3}, {"saved", "/ws/video/x.js"}}, std::nullopt},
        {{{"saved", 1}}, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = save_skill_file(ctx, c.opened, "video/");
        if (c.reply) {
            ASSERT_TRUE(got) << c.opened;
            EXPECT_EQ(got->reply, *c.reply);
            EXPECT_EQ(got->written, "/ws/video/x.js");
        } else {
            ASSERT_FALSE(got) << c.opened;
            EXPECT_TRUE(got.error().message().starts_with(needs_file_start)) << c.opened;
        }
    }
    EXPECT_TRUE(fs::is_empty(ws));
}

TEST_F(SkillSave, AReplacedFileStaysInTheRunCheckpoint) {
    fs::create_directories(ws / "video");
    std::ofstream(ws / "video/motion.js") << "mine\n";
    ASSERT_TRUE(use({{"name", "motion-video"}, {"file", "assets/motion.js"}, {"save", "video/"}}));
    ASSERT_TRUE(use({{"name", "motion-video"}, {"file", "assets/"}, {"save", "video/"}}));
    EXPECT_EQ(bytes_of(ws / "video/motion.js"), k_motion);
    auto checkpoint = threads::load_run_checkpoint(checkpoints, ctx.session_id);
    ASSERT_TRUE(checkpoint);
    std::vector<std::string> recorded;
    for (const auto& w : checkpoint->written) recorded.push_back(w.absolute_path);
    for (const char* name : {"motion.js", "ease.js", "style.css"}) {
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), (ws / "video" / name).string()), recorded.end()) << name;
    }

    ASSERT_TRUE(threads::restore_run_checkpoint(checkpoints, ctx.session_id));
    EXPECT_EQ(bytes_of(ws / "video/motion.js"), "mine\n");
    EXPECT_FALSE(fs::exists(ws / "video/style.css"));
    EXPECT_FALSE(fs::exists(ws / "video/ease.js"));
}

}  // namespace
}  // namespace brind::tools
