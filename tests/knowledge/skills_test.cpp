#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_folders.hpp"
#include "knowledge/skill_tools.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::KnowledgeFolders;

std::string skill_md(std::string_view name, std::string_view description, std::string_view body = "Do it well.") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n\n" +
           std::string(body) + "\n";
}

struct SkillsTest : ::testing::Test {
    KnowledgeFolders dirs;
    fs::path personal = dirs.data / "skills";
    fs::path project_skills = dirs.project / ".brindlemarsh" / "skills";
    SkillToolServices services{.data = dirs.data};

    std::vector<std::string> names(const std::vector<SkillInfo>& list, std::string_view scope) {
        std::vector<std::string> out;
        for (const auto& s : list)
            if (s.scope == scope) out.push_back(s.name);
        return out;
    }
    std::string tool_error(std::string_view tool, json args, bool with_project = true) {
        auto r = run_skill_block_tools(tool, args, with_project ? dirs.project_folder() : std::nullopt, services);
        return r ? std::string("<ok>") : r.error().message();
    }
    json tool(std::string_view tool, json args, bool with_project = true) {
        auto r = run_skill_block_tools(tool, args, with_project ? dirs.project_folder() : std::nullopt, services);
        return r ? *r : json(r.error().message());
    }
};

TEST(SlugNames, SlugifyAndValidate) {
    const std::pair<const char*, const char*> slugs[] = {
        {"Brand Landing Page!", "brand-landing-page"}, {"___", ""},           {"/FB Post", "fb-post"},
        {"Caf\xC3\xA9 2 go", "caf-2-go"},               {"--a--b--", "a-b"}, {"notes.final", "notes-final"},
    };
    for (auto [in, out] : slugs) EXPECT_EQ(text::slugify_name(in), out) << in;
    EXPECT_EQ(text::slugify_name(std::string(63, 'a') + " b"), std::string(63, 'a'));
    const std::pair<std::string, bool> valid[] = {
        {"a", true},    {"seo-basics", true},        {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
        {"", false},    {"-a", false},               {"a-", false},                {"a--b", false},
        {"My", false},  {"a b", false},              {"a_b", false},
    };
    for (const auto& [name, ok] : valid) EXPECT_EQ(text::is_valid_slug_name(name), ok) << name;
}

TEST(SkillText, FrontMatterReading) {
    struct Case {
        std::string text;
        std::optional<std::string> name, description;
        std::string instructions;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF---\r\nname: \"my-skill\"\r\ndescription: 'Use it when: the build fails'\r\nrisk: low\r\n---\r\n\r\n"
         "Body\r\nline 2\r\n",
         "my-skill", "Use it when: the build fails", "Body\nline 2"},
        {"---\nname: a\nname: b\nno colon here\n---\nx", "b", std::nullopt, "x"},
        {"just text\n", std::nullopt, std::nullopt, "just text"},
        {"---\nname: open\nnever closed\n", std::nullopt, std::nullopt, "---\nname: open\nnever closed"},
    };
    for (const auto& c : cases) {
        const FrontMatter fm = parse_skill_front_matter(c.text);
        EXPECT_EQ(fm.name, c.name) << c.text;
        EXPECT_EQ(fm.description, c.description) << c.text;
        EXPECT_EQ(fm.instructions, c.instructions) << c.text;
    }
    EXPECT_EQ(format_skill_md("n", " two\r\nlines ", "\n body \n"), "---\nname: n\ndescription: two  lines\n---\n\nbody\n");
}

TEST_F(SkillsTest, FoldersLoadWithTheirNamesFilesAndSwitch) {
    KnowledgeFolders::write(personal / "notes" / "SKILL.md", skill_md("My Skill", "d"));
    KnowledgeFolders::write(personal / "quoted" / "SKILL.md", skill_md("\"my-skill\"", "d"));
    KnowledgeFolders::write(personal / "bare" / "SKILL.md", "no front matter\n");
    KnowledgeFolders::write(personal / "broken" / "SKILL.md", "\xFF\xFE");
    fs::create_directories(personal / "empty");
    const auto list = scan_skills_folder(personal, k_scope_personal);
    EXPECT_EQ(names(list, k_scope_personal), (std::vector<std::string>{"bare", "my-skill", "notes"}));
    EXPECT_EQ(list[0].instructions, "no front matter");
    EXPECT_EQ(list[0].description, "");

    const fs::path big = personal / "big";
    KnowledgeFolders::write(big / "SKILL.md", skill_md("big", "d"));
    for (int i = 0; i < 45; ++i) KnowledgeFolders::write(big / ("f" + std::to_string(10 + i) + ".md"), "x");
    KnowledgeFolders::write(big / "a" / "b" / "x.md", "x");
    KnowledgeFolders::write(big / "a" / "b" / "c" / "d.md", "x");
    KnowledgeFolders::write(big / "references" / "SKILL.md", "x");
    KnowledgeFolders::write(big / ".off", "");
    auto loaded = load_skill_folder(big, k_scope_personal);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->enabled);
    ASSERT_EQ(loaded->files.size(), 40u);
    EXPECT_EQ(loaded->files[0], "a/b/x.md");
    EXPECT_EQ(loaded->files[1], "f10.md");
    EXPECT_EQ(std::ranges::count(loaded->files, "a/b/c/d.md"), 0);
    // "references/SKILL.md" sorts after f38..f54, so it is the 41st: cut. A smaller folder lists it.
    const fs::path small = personal / "small";
    KnowledgeFolders::write(small / "SKILL.md", skill_md("small", "d"));
    KnowledgeFolders::write(small / "references" / "SKILL.md", "x");
    EXPECT_EQ(load_skill_folder(small, k_scope_personal)->files, (std::vector<std::string>{"references/SKILL.md"}));
}

TEST_F(SkillsTest, ProjectThenPersonalThenBuiltInPrecedence) {
    KnowledgeFolders::write(project_skills / "deploy" / "SKILL.md", skill_md("deploy", "project one"));
    KnowledgeFolders::write(personal / "deploy" / "SKILL.md", skill_md("deploy", "personal one"));
    KnowledgeFolders::write(personal / "mine" / "SKILL.md", skill_md("seo-basics", "my seo"));
    const auto list = list_skill_entries(dirs.data_folder(), dirs.project_folder());
    EXPECT_EQ(names(list, k_scope_project), (std::vector<std::string>{"deploy"}));
    EXPECT_EQ(names(list, k_scope_personal), (std::vector<std::string>{"seo-basics"}));
    EXPECT_EQ(names(list, k_scope_builtin).size(), builtin_catalogue().skills.size() - 1);
    EXPECT_EQ(find_skill_entry(dirs.data_folder(), dirs.project_folder(), "deploy")->description, "project one");
    EXPECT_EQ(find_skill_entry(dirs.data_folder(), dirs.project_folder(), "seo-basics")->description, "my seo");
    EXPECT_TRUE(list[0].instructions.empty());
    EXPECT_EQ(find_skill_entry(dirs.data_folder(), std::nullopt, "deploy")->description, "personal one");
}

TEST_F(SkillsTest, WritingAUserSkill) {
    const auto data = dirs.data_folder();
    auto write = [&](std::string_view name, std::string_view description, std::string_view body,
                     std::string_view scope = "personal") {
        auto r = write_user_skill(data, std::nullopt, scope, name, description, body);
        return r ? std::string("<ok>") : r.error().message();
    };
    EXPECT_EQ(write("Bad Name", "d", "b"),
              "a skill name uses lowercase letters, digits and hyphens (e.g. \"landing-page\"), up to 64 characters");
    EXPECT_EQ(write(std::string(64, 'a'), std::string(1024, 'd'), "b"), "<ok>");
    EXPECT_EQ(write(std::string(65, 'a'), "d", "b"), write("Bad Name", "d", "b"));
    EXPECT_EQ(write("x", " ", "b"), "a skill needs a one-line description of when to use it");
    EXPECT_EQ(write("x", std::string(1025, 'd'), "b"), "keep the description under 1024 characters");
    EXPECT_EQ(write("x", "d", " \n "), "a skill needs instructions");
    EXPECT_EQ(write("x", "d", std::string(60001, 'i')), "the instructions are too long (limit 60000 characters)");
    EXPECT_EQ(write("x", "d", "b", "project"), "open a project to keep a skill with it");
    EXPECT_EQ(write("x", "d", "b", "builtin"), "skills cannot be written to \"builtin\"");
    EXPECT_FALSE(fs::exists(personal / "x"));
    auto written = write_user_skill(data, std::nullopt, "personal", " mine ", "line one\nline two", "Steps.");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->description, "line one line two");
    EXPECT_EQ(KnowledgeFolders::read(personal / "mine" / "SKILL.md"),
              "---\nname: mine\ndescription: line one line two\n---\n\nSteps.\n");
}

TEST_F(SkillsTest, SwitchesAndDeletes) {
    const auto data = dirs.data_folder();
    const auto off = [&] { return KnowledgeFolders::read(dirs.data / "skills-builtin-off.json"); };
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "zeta", false));
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "alpha", false));
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "alpha", false));
    EXPECT_EQ(off(), "[\"alpha\",\"zeta\"]");
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "seo-basics", false));
    const auto seo = find_skill_entry(data, std::nullopt, "seo-basics");
    EXPECT_FALSE(seo->enabled);
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "nothing-here", true));
    EXPECT_EQ(off(), "[\"alpha\",\"seo-basics\",\"zeta\"]");
    KnowledgeFolders::write(dirs.data / "skills-builtin-off.json", "[\"seo-basics\"] x");
    EXPECT_TRUE(load_builtin_skill_switches(data).empty());
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "builtin", "game-2d", false));
    EXPECT_EQ(off(), "[\"game-2d\"]");  // the damaged list was kept aside, not merged
    EXPECT_EQ(skills_set_enabled(std::nullopt, std::nullopt, "builtin", "x", false).error().message(),
              "the skills folder is not ready yet");

    // User skills are addressed by their folder.
    KnowledgeFolders::write(personal / "notes" / "SKILL.md", skill_md("my-skill", "d"));
    EXPECT_EQ(skills_set_enabled(data, std::nullopt, "personal", "my-skill", false).error().message(), "no such skill");
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "personal", "notes", true));
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "personal", "notes", false));
    ASSERT_TRUE(skills_set_enabled(data, std::nullopt, "personal", "notes", false));
    EXPECT_EQ(KnowledgeFolders::read(personal / "notes" / ".off"), "");
    EXPECT_FALSE(find_skill_entry(data, std::nullopt, "my-skill")->enabled);
    for (const std::string& bad : std::vector<std::string>{"Notes", "a b", "-a", "a--b", std::string(65, 'a')}) {
        EXPECT_EQ(skills_delete(data, std::nullopt, "personal", bad).error().message(), "invalid skill name") << bad;
        EXPECT_EQ(skills_set_enabled(data, std::nullopt, "personal", bad, true).error().message(), "invalid skill name");
    }
    ASSERT_TRUE(skills_delete(data, std::nullopt, "personal", "my-skill"));
    EXPECT_TRUE(fs::exists(personal / "notes"));
    EXPECT_EQ(skills_delete(data, std::nullopt, "builtin", "seo-basics").error().message(),
              "skills cannot be written to \"builtin\"");
    fs::create_directories(personal / "husk");
    ASSERT_TRUE(skills_delete(data, std::nullopt, "personal", "husk"));
    EXPECT_TRUE(fs::exists(personal / "husk"));
    ASSERT_TRUE(skills_delete(data, std::nullopt, "personal", "notes"));
    EXPECT_FALSE(fs::exists(personal / "notes"));
}

TEST_F(SkillsTest, UseSkillOpensSkillsAndTheirFiles) {
    EXPECT_EQ(tool("use_skill", {{"name", "/seo-basics"}})["name"], "seo-basics");
    ASSERT_TRUE(skills_set_enabled(dirs.data_folder(), std::nullopt, "builtin", "seo-basics", false));
    EXPECT_EQ(tool_error("use_skill", {{"name", "seo-basics"}}), "the skill \"seo-basics\" is switched off");
    const std::string missing = tool_error("use_skill", {{"name", "nope"}});
    EXPECT_TRUE(missing.starts_with("no skill named \"nope\" - available: landing-page-ph, ")) << missing;
    EXPECT_EQ(missing.find("seo-basics"), std::string::npos);
    EXPECT_EQ(tool_error("list_skills", {}), "unknown skill tool list_skills");

    const fs::path folder = personal / "kit";
    KnowledgeFolders::write(folder / "SKILL.md", skill_md("kit", "d"));
    KnowledgeFolders::write(folder / "references" / "kit.md", "the kit");
    KnowledgeFolders::write(folder / "big.txt", std::string(200'001, 'b'));
    KnowledgeFolders::write(personal / "secret.txt", "do not serve");
    fs::create_symlink(personal / "secret.txt", folder / "link.txt");
    const json opened = tool("use_skill", {{"name", "kit"}});
    EXPECT_EQ(opened["files"][0], files::path_text(folder / "big.txt"));
    EXPECT_EQ(tool("use_skill", {{"name", "kit"}, {"file", " ./references\\kit.md "}}),
              (json{{"name", "kit"}, {"file", "./references\\kit.md"}, {"text", "the kit"}}));
    for (const char* escape : {"../secret.txt", "link.txt", "references/../../secret.txt"})
        EXPECT_EQ(tool_error("use_skill", {{"name", "kit"}, {"file", escape}}),
                  "\"" + std::string(escape) + "\" is not one of the skill's files");
    EXPECT_EQ(tool_error("use_skill", {{"name", "kit"}, {"file", "big.txt"}}),
              "\"big.txt\" is too large to open here; read it with read_file");
    EXPECT_TRUE(tool_error("use_skill", {{"name", "kit"}, {"file", "gone.md"}})
                    .starts_with("the skill has no file \"gone.md\" - its files: big.txt, link.txt, references/kit.md"));
}

TEST_F(SkillsTest, SaveSkill) {
    EXPECT_EQ(tool_error("save_skill", {{"name", "SEO Basics"}, {"description", "d"}, {"instructions", "i"}}),
              "\"seo-basics\" is a built-in skill - save yours under another name");
    EXPECT_EQ(tool("save_skill", {{"name", "My Flow"}, {"description", "d"}, {"instructions", "i"}, {"scope", "project"}},
                   false),
              (json{{"saved", true}, {"name", "my-flow"}, {"scope", "personal"}}));
    EXPECT_EQ(tool("save_skill", {{"name", "Team Flow"}, {"description", "d"}, {"instructions", "i"}, {"scope", "project"}}),
              (json{{"saved", true}, {"name", "team-flow"}, {"scope", "project"}}));
    EXPECT_TRUE(fs::exists(project_skills / "team-flow" / "SKILL.md"));
    EXPECT_EQ(tool_error("save_skill", {{"name", "!!!"}, {"description", "d"}, {"instructions", "i"}}),
              "a skill name uses lowercase letters, digits and hyphens (e.g. \"landing-page\"), up to 64 characters");
}

TEST_F(SkillsTest, MotionKitArgumentsWaitForTheKit) {
    EXPECT_EQ(tool_error("use_skill", {{"name", "motion-video"}, {"find", ""}, {"file", "x"}}),
              std::string(k_no_motion_kit));
    services.motion.find = [](const DataFolder&, std::string_view words) -> Result<json> {
        return json{{"found", std::string(words)}};
    };
    EXPECT_EQ(tool("use_skill", {{"name", "motion-video"}, {"find", "snow"}, {"file", "x"}}), (json{{"found", "snow"}}));
    // A user skill of that name hides the built-in one, kit arguments and all.
    KnowledgeFolders::write(personal / "motion-video" / "SKILL.md", skill_md("motion-video", "mine"));
    EXPECT_EQ(tool("use_skill", {{"name", "motion-video"}, {"find", "snow"}})["description"], "mine");
}

}  // namespace
}  // namespace brind::knowledge
