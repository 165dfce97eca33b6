#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fixture.hpp"
#include "knowledge/builtin_catalogue.hpp"

namespace brind::knowledge {
namespace {

const char* const k_names[] = {
    "landing-page-ph", "online-store", "expo-mobile-app", "supabase-backend", "facebook-ad-copy", "social-growth",
    "verify-before-done", "debug-systematically", "plan-big-tasks", "read-before-edit", "safe-changes", "self-review",
    "supabase", "supabase-postgres-best-practices", "nextjs-supabase-auth", "ph-payments", "deploy-vercel",
    "modern-ui-design", "fix-errors-from-screenshot", "seo-basics", "taglish-writer", "docs-and-sheets",
    "wordpress-shopify-help", "code-explainer", "security-check", "speed-up-site", "api-integration", "threejs-3d",
    "game-2d", "object-scenes", "web-design", "app-ui", "mobile-app", "desktop-app", "visual-qa",
    "persona-walkthrough", "project-scaffold", "fullstack-app", "motion-video", "video-direction", "video-editing",
    "captions-subtitles", "short-form-reels", "audio-for-video", "color-grading", "talking-head-podcast",
    "product-showcase-video", "screen-recording-tutorials", "video-export-thumbnails", "image-editing", "android-apk",
    "create-prd", "meeting-notes", "replica", "reverse-engineer-anything", "roblox-core", "roblox-security",
    "roblox-data-save", "roblox-gameplay", "roblox-ui", "roblox-monetization", "roblox-performance", "roblox-publish",
    "roblox-visuals", "roblox-game-design", "roblox-tooling", "roblox-economy", "roblox-avatar-items"};

// The relative paths an instruction text names: words that begin with one of the folders a
// skill keeps its files in.
std::set<std::string> named_paths(std::string_view text) {
    std::set<std::string> out;
    for (std::string_view folder : {"references/", "assets/", "stages/", "templates/", "tools/", "blocks/"}) {
        for (std::size_t at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '/' ||
                           text[at - 1] == '-' || text[at - 1] == '_' || text[at - 1] == '.'))
                continue;
            std::size_t end = at;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                         std::string_view("/._-").find(text[end]) != std::string_view::npos))
                ++end;
            std::string path(text.substr(at, end - at));
            while (path.ends_with('.')) path.pop_back();
            if (path.find('.') != std::string::npos) out.insert(path);  // a file, not a folder
        }
    }
    return out;
}

TEST(Catalogue, FormOfTheBuiltInSkills) {
    const Catalogue& catalogue = builtin_catalogue();
    ASSERT_EQ(catalogue.skills.size(), std::size(k_names));
    const auto entries = builtin_skills_of(catalogue, {});
    for (std::size_t i = 0; i < std::size(k_names); ++i) {
        const BuiltinSkillRow& row = catalogue.skills[i];
        EXPECT_EQ(row.name, k_names[i]);
        const FrontMatter fm = parse_skill_front_matter(row.text);
        EXPECT_EQ(fm.name, std::string(k_names[i]));
        ASSERT_TRUE(fm.description) << row.name;
        EXPECT_FALSE(fm.description->empty()) << row.name;
        EXPECT_EQ(fm.description->find('\n'), std::string::npos) << row.name;
        EXPECT_EQ(row.text.find("\n"), row.text.find("\r\n") + 1) << row.name << ": CR LF line ends";
        EXPECT_TRUE(entries[i].enabled);
        EXPECT_EQ(entries[i].scope, "builtin");
        std::set<std::string> own;
        for (const auto& file : catalogue.files)
            if (file.skill == row.name) own.insert(std::string(file.path));
        for (const std::string& path : named_paths(fm.instructions))
            EXPECT_TRUE(own.contains(path)) << row.name << " names " << path << ", which it does not have";
        // Every text guides the work, except motion-video's, which comes with the motion kit.
        if (row.name != "motion-video") EXPECT_GT(fm.instructions.size(), 600u) << row.name;
    }
    EXPECT_TRUE(entries[0].files.empty());
    for (const auto& file : catalogue.files) {
        EXPECT_NE(file.skill, "motion-video");
        EXPECT_FALSE(file.content.empty()) << file.skill << "/" << file.path;
    }
}

TEST(Catalogue, SwitchedOffEntriesStayListed) {
    testing::KnowledgeFolders dirs;
    testing::KnowledgeFolders::write(dirs.data / "skills-builtin-off.json", R"(["seo-basics"])");
    const auto entries = builtin_skills(dirs.data_folder());
    ASSERT_EQ(entries.size(), std::size(k_names));
    for (const auto& entry : entries) EXPECT_EQ(entry.enabled, entry.name != "seo-basics") << entry.name;
}

TEST(Catalogue, PackedRecordsRoundTrip) {
    using namespace std::string_literals;
    const std::string packed = "S\0a\0" "3\0abc"s + "F\0a\0x/y.md\0" "2\0hi"s + "M\0a\0m.mp3\0" "ff\0" "0\0"s +
                               "B\0a\0blocks/b.html\0" "1\0<"s + "S\0broken\0" "99\0x"s;
    const Catalogue c = unpack_catalogue(packed);
    ASSERT_EQ(c.skills.size(), 1u);
    EXPECT_EQ(c.skills[0].text, "abc");
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].path, "x/y.md");
    EXPECT_EQ(c.media[0].sha256, "ff");
    EXPECT_EQ(c.blocks[0].content, "<");
    EXPECT_EQ(builtin_skill_file_paths(c, "a"), (std::vector<std::string>{"x/y.md", "m.mp3"}));
}

}  // namespace
}  // namespace brind::knowledge
