#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fixtures/build_paths.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/skill_tools.hpp"
#include "platform/process.hpp"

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
        // motion-video's paths may also be block pages or kit media, fetched on demand.
        for (const auto& block : catalogue.blocks)
            if (block.skill == row.name) own.insert(std::string(block.path));
        for (const auto& media : catalogue.media)
            if (media.skill == row.name) own.insert(std::string(media.path));
        for (const std::string& path : named_paths(fm.instructions))
            EXPECT_TRUE(own.contains(path)) << row.name << " names " << path << ", which it does not have";
        EXPECT_GT(fm.instructions.size(), 600u) << row.name;
    }
    EXPECT_TRUE(entries[0].files.empty());
    for (const auto& file : catalogue.files) EXPECT_FALSE(file.content.empty()) << file.skill << "/" << file.path;
}

// The motion kit's files in table order. assets/gsap.min.js, between fonts.js's neighbours
// three.min.js and gl-transitions.js in the kit's own list, is not shipped (its licence is not
// an open one).
const char* const k_motion_files[] = {
    "references/motion-principles.md", "references/design-systems.md", "references/site-tour.md",
    "references/app-recording.md", "references/promo-recipe.md", "references/recipe-desktop.md",
    "references/recipe-apk.md", "references/recipe-web.md", "references/film-grammar.md",
    "references/transitions.md", "references/kit.md", "assets/render-video.mjs", "assets/motion.js",
    "assets/mix-audio.mjs", "assets/make-bed.mjs", "assets/make-voice.mjs", "assets/detect-beats.mjs",
    "assets/check-scene.mjs", "assets/review-scene.mjs", "assets/score-video.mjs", "assets/next-step.mjs",
    "assets/save-block.mjs", "assets/check-take.mjs", "assets/check-claims.mjs", "assets/inventory.mjs",
    "assets/make-brief.mjs", "assets/check-brief.mjs", "assets/report-brief.mjs", "assets/actions.schema.json",
    "assets/run-actions.mjs", "assets/desk-actions.py", "assets/record-take.mjs", "assets/retake-plan.mjs",
    "assets/take-track.mjs", "assets/gl-transitions.js", "assets/scene-starter.html", "assets/three.min.js",
    "assets/fonts.js", "blocks/INDEX.md", "blocks/NOTICE.md", "assets/capture-site.mjs",
    "assets/finish-film.mjs", "assets/site-promo.html", "assets/story-promo.html", "assets/kinetic-promo.html",
    "assets/darklight-promo.html", "assets/library-film.html", "assets/site-promo-v2.html",
    "assets/story-promo-v2.html", "assets/kinetic-promo-v2.html", "assets/darklight-promo-v2.html",
    "assets/library-film-v2.html", "assets/capture-apk.mjs", "assets/capture-desktop.mjs"};

const char* const k_motion_media[] = {
    "music/boom-bap-90s.mp3", "music/beatbox-remix.mp3", "music/mic-check-freestyle.mp3",
    "music/geometric-motion.mp3", "music/funk-parade.mp3", "music/jingle-funk.mp3", "music/strut-funk.mp3",
    "music/groovy-energetic.mp3", "looks/glow-launch.jpg", "looks/bold-editorial.jpg", "looks/dark-showcase.jpg",
    "looks/graphic-poster.jpg", "looks/soft-3d.jpg", "looks/red-glow.jpg", "looks/dark-to-light.jpg",
    "looks/chrome-future.jpg", "looks/morph-ui.jpg", "looks/engraved-tessellation.jpg", "looks/word-palette.jpg",
    "looks/type-ring-poster.jpg", "looks/silhouette-calm.jpg", "looks/animator-notes.jpg",
    "looks/beat-cut-reel.jpg", "looks/halftone-pitch.jpg", "looks/paper-story.jpg", "looks/cursor-team.jpg",
    "looks/orbit-swarm.jpg", "looks/retro-desktop.jpg", "looks/highlighter-type.jpg", "looks/ember-cards.jpg",
    "looks/sketch-explainer.jpg", "looks/gallery-morph.jpg", "looks/studio-preview-reel.jpg"};

TEST(Catalogue, TheMotionKitsRowsInTableOrder) {
    const Catalogue& catalogue = builtin_catalogue();
    std::vector<std::string> files, media;
    for (const auto& file : catalogue.files)
        if (file.skill == "motion-video") files.emplace_back(file.path);
    EXPECT_EQ(files, std::vector<std::string>(std::begin(k_motion_files), std::end(k_motion_files)));
    for (const auto& row : catalogue.media) {
        EXPECT_EQ(row.skill, "motion-video");
        EXPECT_EQ(row.sha256.size(), 64u) << row.path;
        EXPECT_EQ(row.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << row.path;
        media.emplace_back(row.path);
    }
    EXPECT_EQ(media, std::vector<std::string>(std::begin(k_motion_media), std::end(k_motion_media)));
}

std::string source_file(const std::string& relative) {
    std::ifstream in(BRIND_SOURCE_DIR + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The media are served from kit-media/ as they are committed: the table must name their bytes.
TEST(Catalogue, TheKitMediaDigestsAreThoseOfTheCommittedFiles) {
    std::uintmax_t total = 0;
    for (const auto& row : builtin_catalogue().media) {
        const std::string path = "kit-media/" + std::string(row.skill) + "/" + std::string(row.path);
        const std::string bytes = source_file(path);
        ASSERT_FALSE(bytes.empty()) << path;
        EXPECT_EQ(sha256_hex(bytes), row.sha256) << path;
        total += bytes.size();
    }
    EXPECT_LT(total, 10u << 20);
}

// The vendored assets are made, not edited: running the generator again changes no byte.
TEST(Catalogue, TheMotionKitGeneratorChangesNoCommittedByte) {
    if (!std::filesystem::exists(BRIND_SOURCE_DIR + "/src/knowledge/catalogue/vendor/node_modules/esbuild"))
        GTEST_SKIP() << "src/knowledge/catalogue/vendor has no node_modules (scripts/setup runs npm ci there)";
    process::SpawnOptions options;
    options.argv = {"node", BRIND_SOURCE_DIR + "/scripts/make-motion-kit", "--check"};
    auto ran = process::run(options, std::chrono::seconds(120), nullptr);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code, 0) << ran->out << ran->err;
    // The embedded copies are the generated files too.
    for (const auto& file : builtin_catalogue().files)
        for (const char* name : {"assets/three.min.js", "assets/gl-transitions.js", "assets/fonts.js"})
            if (file.skill == "motion-video" && file.path == name) {
                EXPECT_EQ(file.content, source_file(std::string("src/knowledge/catalogue/skills/motion-video/") + name))
                    << name;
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
