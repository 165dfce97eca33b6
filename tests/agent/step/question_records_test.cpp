// The ask_user questions as the user sees them: what is dropped, what is cleaned, and the
// previews, with pictures read from a temporary project.
#include "agent/step/question_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs/attachments.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm/name_scrub.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json question(std::string text) { return json{{"question", std::move(text)}}; }

std::vector<std::string> texts_of(const std::vector<AskQuestion>& questions) {
    std::vector<std::string> out;
    for (const auto& q : questions) out.push_back(q.question);
    return out;
}

TEST(AskQuestions, KeepsTheFirstThreeUsableQuestions) {
    using Texts = std::vector<std::string>;
    const struct {
        const char* what;
        json input;
        Texts texts;
    } cases[] = {
        {"four valid", json::array({question("a"), question("b"), question("c"), question("d")}), {"a", "b", "c"}},
        {"a string first", json::array({"a?", question("b"), question("c"), question("d")}), {"b", "c", "d"}},
        {"blank and non-string texts",
         json::array({question("   "), json{{"question", 5}}, json{{"header", "h"}}, question(" x \n")}), {"x"}},
        {"not an array", json{{"question", "a"}}, {}},
        {"a JSON text", json("[{\"question\":\"a\"}]"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts_of(parse_ask_questions(c.input, std::nullopt)), c.texts) << c.what;
}

TEST(AskQuestions, BuildsEachFieldFromWhatIsUsable) {
    const json input = json::parse(R"([{
        "header": "  Colour  ", "question": " Which theme? ", "why": " ", "multiSelect": "true",
        "options": [
            {"label": " Dark ", "description": " Easy on the eyes ", "recommended": true},
            {"description": "no label"},
            {"label": "   "},
            "Light",
            {"label": "Light", "recommended": "yes", "description": 3}
        ]
    }, {"question": "Ship it?", "multiSelect": true, "options": "yes/no"}])");
    const std::vector<AskQuestion> got = parse_ask_questions(input, std::nullopt);
    const std::vector<AskQuestion> want{
        {.header = "Colour",
         .question = "Which theme?",
         .why = std::nullopt,
         .options = {{.label = "Dark", .description = "Easy on the eyes", .recommended = true},
                     {.label = "Light", .description = std::nullopt, .recommended = false}},
         .multi_select = false},
        {.question = "Ship it?", .options = {}, .multi_select = true},
    };
    EXPECT_EQ(got, want);
}

TEST(AskQuestions, ScrubsUpstreamNamesFromEveryTextTheUserReads) {
    const std::string name(llm::upstream_names().front());
    const std::string shown(llm::k_scrub_replacement);
    json input = json::array({json{{"header", name},
                                   {"question", "Use " + name + "?"},
                                   {"why", name + " is cheaper"},
                                   {"options", json::array({json{{"label", name + " model"},
                                                                 {"description", "via " + name},
                                                                 {"preview", json{{"code", "model = '" + name + "'"}}}}})}}});
    const std::vector<AskQuestion> got = parse_ask_questions(input, std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header, shown);
    EXPECT_EQ(got[0].question, "Use " + shown + "?");
    EXPECT_EQ(got[0].why, shown + " is cheaper");
    ASSERT_EQ(got[0].options.size(), 1u);
    EXPECT_EQ(got[0].options[0].label, shown + " model");
    EXPECT_EQ(got[0].options[0].description, "via " + shown);
    EXPECT_EQ(got[0].options[0].preview, AskPreview(AskPreviewCode{"model = '" + shown + "'"}));
}

std::optional<AskPreview> preview_of(const json& preview, const std::optional<fs::path>& project = std::nullopt,
                                     const AskParseOptions& options = {}) {
    std::optional<AskOption> option = parse_ask_option(json{{"label", "x"}, {"preview", preview}}, project, options);
    EXPECT_TRUE(option.has_value());
    return option ? option->preview : std::nullopt;
}

TEST(AskPreview, ColoursAreHexTextsOfFourFiveSevenOrNineBytes) {
    using Colours = std::vector<std::string>;
    const struct {
        json colors;
        Colours kept;  // empty: no colour preview
    } cases[] = {
        {{"#fff", "#ffff", "#a1b2c3", "#A1B2C3FF"}, {"#fff", "#ffff", "#a1b2c3", "#A1B2C3FF"}},
        {{"#ffffff0", "fff", "#ggg", "#", 7, nullptr, "  #fff \t"}, {"#fff"}},
        {{"#1", "#12", "#12345", "#1234567890"}, {}},
        {{"#000", "#111", "#222", "#333", "#444", "#555", "#666", "#777", "#888", "#999"},
         {"#000", "#111", "#222", "#333", "#444", "#555", "#666", "#777"}},
        {"#fff", {}},
    };
    for (const auto& c : cases) {
        std::optional<AskPreview> got = preview_of(json{{"colors", c.colors}});
        if (c.kept.empty())
            EXPECT_EQ(got, std::nullopt) << c.colors;
        else
            EXPECT_EQ(got, AskPreview(AskPreviewColors{c.kept})) << c.colors;
    }
}

TEST(AskPreview, CodeKeepsTwentyLinesAndTwelveHundredCharacters) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));

    std::string wide;  // 5,000 two-byte characters: the cut counts characters, not bytes
    for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";

    const struct {
        json code;
        std::optional<std::string> kept;
    } cases[] = {
        {thirty, twenty},
        {std::string(5000, 'x'), std::string(1200, 'x')},
        {wide, wide.substr(0, 2400)},
        {"\n\n  int x;\r\n  int y;  \n", "int x;\n  int y;"},
        {"   ", std::nullopt},
        {json::array({"a"}), std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<AskPreview> got = preview_of(json{{"code", c.code}});
        if (!c.kept)
            EXPECT_EQ(got, std::nullopt);
        else
            EXPECT_EQ(got, AskPreview(AskPreviewCode{*c.kept}));
    }
}

// A project folder with a few pictures and a secret picture outside it.
class AskImagePreview : public ::testing::Test {
protected:
    void SetUp() override {
        project = root.path() / "proj";
        fs::create_directories(project / "shots");
        fs::create_directories(root.path() / "proj-old");
        write(root.path() / "outside.png", "secret outside bytes");
        write(root.path() / "proj-old" / "a.png", "sibling bytes");
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static AskPreview image(std::string_view type, const std::string& bytes) {
        return AskPreviewImage{"data:" + std::string(type) + ";base64," + docs::encode_base64(bytes)};
    }
    std::optional<AskPreview> picture(const std::string& path, const AskParseOptions& options = {}) {
        return preview_of(json{{"image", path}}, project, options);
    }

    testing::TempDir root;
    fs::path project;
};

TEST_F(AskImagePreview, EmbedsPicturesUpToThreeMebibytes) {
    const std::string at_cap(k_max_preview_image_bytes, '\x89');
    write(project / "shots" / "cap.png", at_cap);
    write(project / "shots" / "over.png", at_cap + "x");
    EXPECT_EQ(picture("shots/cap.png"), image("image/png", at_cap));
    EXPECT_EQ(picture("shots/over.png"), std::nullopt);
    // A picture that is too large gives way to the next preview key.
    EXPECT_EQ(preview_of(json{{"image", "shots/over.png"}, {"colors", {"#123"}}}, project),
              AskPreview(AskPreviewColors{{"#123"}}));
}

TEST_F(AskImagePreview, TypeComesFromTheExtension) {
    for (const char* name : {"shot.PNG", "a.jpg", "b.JPEG", "c.gif", "d.webp", "e.bmp", "noext", ".png"})
        write(project / name, "pic");
    EXPECT_EQ(picture("shot.PNG"), image("image/png", "pic"));
    EXPECT_EQ(picture(" ./a.jpg "), image("image/jpeg", "pic"));
    EXPECT_EQ(picture("b.JPEG"), image("image/jpeg", "pic"));
    EXPECT_EQ(picture("c.gif"), image("image/gif", "pic"));
    EXPECT_EQ(picture("d.webp"), image("image/webp", "pic"));
    EXPECT_EQ(picture((project / "shot.PNG").string()), image("image/png", "pic"));  // absolute, inside
    for (const char* refused : {"e.bmp", "noext", ".png", "missing.png", "shots", ""})
        EXPECT_EQ(picture(refused), std::nullopt) << refused;
}

TEST_F(AskImagePreview, NothingOutsideTheProjectFolder) {
    fs::create_symlink(root.path() / "outside.png", project / "link-out.png");
    fs::create_symlink(root.path(), project / "up");
    write(project / "inside.png", "in");
    fs::create_symlink(project / "inside.png", project / "link-in.png");

    for (const std::string& path : {std::string("../outside.png"), std::string("link-out.png"),
                                    std::string("up/outside.png"), (root.path() / "outside.png").string(),
                                    std::string("../proj-old/a.png"), std::string("/etc/hostname")})
        EXPECT_EQ(picture(path), std::nullopt) << path;
    EXPECT_EQ(picture("link-in.png"), image("image/png", "in"));  // a link that stays inside is fine
    // The refused picture gives way to the colours of the same preview.
    EXPECT_EQ(preview_of(json{{"image", "../outside.png"}, {"colors", {"#abc"}}}, project),
              AskPreview(AskPreviewColors{{"#abc"}}));
    // Without a project folder no picture is ever read, not even an absolute one.
    EXPECT_EQ(preview_of(json{{"image", (project / "inside.png").string()}}, std::nullopt), std::nullopt);
}

TEST_F(AskImagePreview, AFileSwappedAfterTheCheckIsNeverRead) {
    write(project / "shot.png", "checked");
    write(project / "other.png", "another file");

    AskParseOptions swap_for_link{.before_image_open = [&](const fs::path& resolved) {
        fs::remove(resolved);
        fs::create_symlink(root.path() / "outside.png", resolved);
    }};
    EXPECT_EQ(picture("shot.png", swap_for_link), std::nullopt);

    write(project / "shot2.png", "checked");
    AskParseOptions swap_for_file{.before_image_open = [&](const fs::path& resolved) {
        fs::rename(project / "other.png", resolved);
    }};
    EXPECT_EQ(picture("shot2.png", swap_for_file), std::nullopt);

    write(project / "shot3.png", "checked");
    AskParseOptions grows{.before_image_open = [&](const fs::path& resolved) {
        std::ofstream(resolved, std::ios::binary | std::ios::app) << std::string(k_max_preview_image_bytes, 'x');
    }};
    EXPECT_EQ(picture("shot3.png", grows), std::nullopt);

    // A folder on the way swapped for a link out: the last name is no link, yet the file is another.
    fs::create_directories(root.path() / "elsewhere");
    write(root.path() / "elsewhere" / "s.png", "secret elsewhere");
    write(project / "shots" / "s.png", "checked");
    AskParseOptions swap_folder{.before_image_open = [&](const fs::path&) {
        fs::rename(project / "shots", project / "shots-old");
        fs::create_symlink(root.path() / "elsewhere", project / "shots");
    }};
    EXPECT_EQ(picture("shots/s.png", swap_folder), std::nullopt);

    write(project / "shot4.png", "checked");
    bool called = false;
    AskParseOptions untouched{.before_image_open = [&](const fs::path&) { called = true; }};
    EXPECT_EQ(picture("shot4.png", untouched), image("image/png", "checked"));
    EXPECT_TRUE(called);
}

}  // namespace
}  // namespace brind::agent
