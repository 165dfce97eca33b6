#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit_fixture.hpp"
#include "media/motion_kit.hpp"

namespace brind::media {
namespace {

using nlohmann::json;
using testing::FixtureKit;
using testing::LineEnds;

const KitPiece* find_piece(const std::vector<KitPiece>& index, std::string_view kind, std::string_view name,
                           std::string_view in = {}) {
    for (const auto& p : index)
        if (p.kind == kind && p.name == name && p.in == in) return &p;
    return nullptr;
}

std::vector<std::string> names_of(const std::vector<KitPiece>& index, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& p : index)
        if (p.kind == kind) out.push_back(p.name);
    return out;
}

struct KitIndexTest : ::testing::TestWithParam<LineEnds> {
    FixtureKit kit{"kit", GetParam()};
    std::vector<KitPiece> index = kit_index(kit.tables(), std::nullopt);
};

struct Expected {
    const char* kind;
    const char* name;
    const char* in;
    const char* about;
    const char* text;  // nullptr: not checked
};

TEST_P(KitIndexTest, ParsesEveryKindOfPiece) {
    const Expected cases[] = {
        // The notes walk: two constants stepped over, a note indented by two spaces ends the lead.
        {"function", "M.backdrops", "", "Fades the backdrop in.",
         "M.backdrops(el, opts = {})\nFades the backdrop in. Then it holds.\n  opts: how long and how far"},
        // "// ---" stops the walk; an arrow function's balanced parameters.
        {"function", "M.clamp", "", "Keeps a value inside a range.", "M.clamp(v, a = 0, b = 1)\nKeeps a value inside a range."},
        // A key with another local name; an arrow function without parentheses has no signature.
        {"function", "M.ease", "", "Eases in.", "M.ease\nEases in."},
        // A fourth constant is not stepped over: no notes.
        {"function", "M.fourc", "", "M.fourc()",
         "M.fourc()\n(no notes above it in motion.js; references/kit.md's motion.js bullet says what it is for)"},
        // No closing parenthesis: no signature.
        {"function", "M.unclosed", "", "Never closes its parameters.", "M.unclosed\nNever closes its parameters."},
        // A bare "//" is an empty note and not a short line.
        {"function", "M.spin", "", "Spins a thing.", "M.spin(x)\nSpins a thing.\n\nSecond paragraph."},
        {"function", "M.tween", "", "Tweens with a default function.",
         "M.tween(a, f = (x) => x, b)\nTweens with a default function."},
        {"template", "kinetic-promo.html", "", "big type that moves.", nullptr},
        {"template", "kinetic-promo-v2.html", "", "Kinetic promo v2 has no dash in its notes.", nullptr},
        // Layouts by indent: deeper lines continue, a blank line ends.
        {"layout", "fan", "kinetic-promo", "cards spread out like a hand and fold back on the beat deeper lines continue it too",
         "fan - one of kinetic-promo.html's layouts (its notes list them with their fields): cards spread out like a "
         "hand and fold back on the beat deeper lines continue it too"},
        {"layout", "grid", "kinetic-promo", "- four tiles at once", nullptr},
        {"layout", "stack", "kinetic-promo", "cards on top", nullptr},
        {"layout", "tail", "kinetic-promo", "the last layout", nullptr},
        {"layout", "fan", "kinetic-promo-v2", "the second fan", nullptr},
        // kit.md bullets: continuation lines, an empty pair of backticks passed over, no closing backtick.
        {"kit file", "assets/check-scene.mjs", "", "checks a scene.",
         "- `assets/check-scene.mjs` - checks a scene. It runs the gates.\n  second line of the bullet"},
        {"kit file", "assets/render-video.mjs", "", "`assets/render-video.mjs` - renders the film.", nullptr},
        {"kit file", "music/*.mp3", "", "the built-in music tracks", "- `music/*.mp3` - the built-in music tracks"},
        {"kit file", "open-ended", "", "- `open-ended", "- `open-ended"},
        // INDEX.md shelves and "**pictures**:" markers.
        {"block", "carousel-orbit-1", "Carousels", "Cards orbit a centre (4.8s, 1920x1080 landscape)", nullptr},
        {"block", "snow", "Carousels", "Falling snow over a title (6s, 1080x1920)",
         "snow (Carousels): 6s, 1080x1920. **pictures**: 12. Falling snow over a title.\nOpen it: use_skill {\"name\": "
         "\"motion-video\", \"file\": \"blocks/snow.html\", \"save\": \"video/run-<id>/scene.html\"} - every word in it "
         "is sample text; replace all of them."},
        {"block", "plain", "Carousels", "a plain description without a spec", nullptr},
        {"block", "lt-clean-bar", "Lower thirds", "A clean bar (3s, 1920x1080)", nullptr},
        {"block", "carousel-orbit-2", "Carousels", "Another orbit (5s, 1920x1080)", nullptr},
        // "##" and "###" open sections; "####" and "##" without a space stay in the body.
        {"section", "Music - a built-in track by default", "", "Use a built-in track.",
         "Use a built-in track. Pick another with --music.\n\n#### Four hashes stay in the body\nbody line"},
        {"section", "Scenes", "", "One scene a page.", "One scene a page.\n##No space stays in the body"},
        // References: the first prose line after headings and rules.
        {"reference", "references/film-grammar.md", "", "Cuts and shots.",
         "Open it: use_skill {\"name\": \"motion-video\", \"file\": \"references/film-grammar.md\"}"},
        {"reference", "references/transitions.md", "", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name);
        const KitPiece* p = find_piece(index, c.kind, c.name, c.in);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->about, c.about);
        if (c.text) {
            EXPECT_EQ(p->text, c.text);
        }
    }
    // Skipped: an entry without a definition, a template without "-->", bullets without a
    // backtick or a closing one, kit.md itself as a reference.
    EXPECT_EQ(names_of(index, "function"),
              (std::vector<std::string>{"M.backdrops", "M.clamp", "M.ease", "M.fourc", "M.unclosed", "M.spin", "M.tween",
                                        "M.starfield"}));
    EXPECT_EQ(names_of(index, "template"), (std::vector<std::string>{"kinetic-promo.html", "kinetic-promo-v2.html"}));
    EXPECT_EQ(names_of(index, "layout"), (std::vector<std::string>{"fan", "grid", "stack", "tail", "fan"}));
    EXPECT_EQ(names_of(index, "kit file"),
              (std::vector<std::string>{"assets/check-scene.mjs", "assets/render-video.mjs", "music/*.mp3", "open-ended",
                                        "references/film-grammar.md"}));
    EXPECT_EQ(find_piece(index, "block", "no-close", "Carousels"), nullptr);
    EXPECT_EQ(names_of(index, "section"),
              (std::vector<std::string>{"Music - a built-in track by default", "Scenes"}));
    EXPECT_EQ(names_of(index, "reference"),
              (std::vector<std::string>{"references/film-grammar.md", "references/transitions.md"}));
    // The fixed order of kinds.
    std::vector<std::string> kinds;
    for (const auto& p : index)
        if (kinds.empty() || kinds.back() != p.kind) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"function", "template", "layout", "template", "layout", "kit file", "block",
                                               "section", "reference"}));
}

TEST_P(KitIndexTest, MissingFilesGiveNoPiecesOfTheirKind) {
    FixtureKit empty{"kit", GetParam()};
    for (const char* path : {"assets/motion.js", "references/kit.md", "blocks/INDEX.md", "SKILL.md"}) empty.add(path, "");
    const auto bare = kit_index(empty.tables(), std::nullopt);
    for (const char* kind : {"function", "kit file", "block", "section"}) EXPECT_TRUE(names_of(bare, kind).empty()) << kind;
    EXPECT_FALSE(names_of(bare, "template").empty());
}

INSTANTIATE_TEST_SUITE_P(LineEnds, KitIndexTest, ::testing::Values(LineEnds::lf, LineEnds::crlf),
                         [](const auto& info) { return info.param == LineEnds::lf ? "lf" : "crlf"; });

TEST(KitTextRules, SummaryCutsAfterTheFirstSentenceAndAt160Characters) {
    const std::string e_acute = "\u00e9";
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"  one\t two\n three  ", "one two three"},
        {"First one. Second one.", "First one."},
        {"No stop.Here", "No stop.Here"},
        {"em\u2003space", "em space"},
        {std::string(160, 'a'), std::string(160, 'a')},
        {std::string(161, 'a'), std::string(159, 'a') + "\u2026"},
        {repeat(e_acute, 160), repeat(e_acute, 160)},
        {repeat(e_acute, 161), repeat(e_acute, 159) + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_kit_text(c.in), c.out) << c.in;
}

TEST(KitTextRules, NameRuleLowerCasesAndStripsEachAffixOnceInOrder) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"M.backdrops", "backdrops"},
        {"assets/check-scene.mjs", "check-scene"},
        {"blocks/INDEX.md", "index"},
        {"references/film-grammar.md", "film-grammar"},
        {"  \u00c9CLAIR  ", "\u00e9clair"},
        {"\u0130", "i\u0307"},  // full lower-casing, not a one-to-one mapping
        {"m.assets/blocks/references/x", "x"},
        {"assets/m.x", "m.x"},
        {"blocks/assets/x", "assets/x"},
        {"x.md.html", "x"},
        {"x.html.md", "x.html"},
        {"x.js.mjs", "x"},
        {"M.", ""},
        {"*", "*"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_kit_name(c.in), c.out) << c.in;
}

TEST(KitFiles, LookupTakesOnlyTheKitsOwnRowsByExactPath) {
    FixtureKit kit;
    kit.add_other_skill_row("other-skill", "assets/motion.js", "not the kit's");
    kit.add_other_skill_row("other-skill", "assets/only-other.js", "other");
    const auto& t = kit.tables();
    EXPECT_EQ(find_motion_video_skill_file(t, "SKILL.md").value_or("").substr(0, 3), "---");
    EXPECT_EQ(find_motion_video_skill_file(t, "SKILL.md "), std::nullopt);
    EXPECT_EQ(find_motion_video_skill_file(t, "assets/motion.js").value_or("").substr(0, 6), "// The");
    EXPECT_EQ(find_motion_video_skill_file(t, "assets/only-other.js"), std::nullopt);
    EXPECT_TRUE(find_motion_video_skill_file(t, "blocks/snow.html"));
    EXPECT_EQ(find_motion_video_skill_file(t, "blocks/fan.html"), std::nullopt);
    EXPECT_EQ(find_motion_video_skill_file(t, "./assets/motion.js"), std::nullopt);
}

}  // namespace
}  // namespace brind::media
