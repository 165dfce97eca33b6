#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "knowledge/mods_store.hpp"

namespace brind::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeFolders;

struct ModsTest : ::testing::Test {
    KnowledgeFolders dirs;
    DataFolder data = dirs.data;
    fs::path file = dirs.data / "mods.json";

    std::string mode_error(CustomMode mode) {
        auto r = mods_save_mode(data, mode);
        return r ? "<ok:" + r->id + ">" : r.error().message();
    }
    std::string command_error(CustomCommand command, std::optional<std::string> previous = std::nullopt) {
        auto r = mods_save_command(data, previous, command);
        return r ? "<ok:" + r->name + ">" : r.error().message();
    }
    static CustomMode mode(std::string name, std::string instructions = "Be brief.", std::string base = "build") {
        return {"", std::move(name), "", std::move(instructions), std::move(base)};
    }
};

TEST_F(ModsTest, ModeRules) {
    EXPECT_EQ(mode_error(mode("Game builder")), "<ok:game-builder>");
    EXPECT_EQ(mode_error(mode("Game builder")), "<ok:game-builder-2>");
    EXPECT_EQ(mode_error(mode("Game builder")), "<ok:game-builder-3>");
    EXPECT_EQ(mode_error(mode("\xE2\x9C\xA8\xE2\x9C\xA8")), "<ok:mode>");
    EXPECT_EQ(mode_error(mode("\xE2\x9C\xA8")), "<ok:mode-2>");
    EXPECT_EQ(mode_error(mode(std::string(40, 'n'))), "<ok:" + std::string(40, 'n') + ">");
    EXPECT_EQ(mode_error(mode(std::string(41, 'n'))), "give the mode a name of up to 40 characters");
    EXPECT_EQ(mode_error(mode("   ")), "give the mode a name of up to 40 characters");
    EXPECT_EQ(mode_error(mode("m", " ")), "write the mode's instructions");
    EXPECT_EQ(mode_error(mode("m", std::string(8001, 'i'))), "keep the instructions under 8000 characters");
    EXPECT_EQ(mode_error(mode("long", std::string(8000, 'i'))), "<ok:long>");
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";  // 3,000 characters, 9,000 bytes
    EXPECT_EQ(mode_error(mode("wide", wide)), "<ok:wide>");
    for (const char* base : {"Build", " build", "auto"})
        EXPECT_EQ(mode_error(mode("m", "i", base)), "pick which built-in mode it runs as") << base;

    CustomMode described = mode("described");
    described.description = std::string(250, 'd');
    EXPECT_EQ(mods_save_mode(data, described)->description, std::string(200, 'd'));
}

TEST_F(ModsTest, ModesKeepTheirPlace) {
    ASSERT_TRUE(mods_save_mode(data, mode("First")));
    CustomMode sent = mode("Second");
    sent.id = " chosen ";
    ASSERT_TRUE(mods_save_mode(data, sent));
    ASSERT_TRUE(mods_save_mode(data, mode("Third")));
    sent.instructions = "Changed.";
    ASSERT_TRUE(mods_save_mode(data, sent));
    const Mods mods = load_mods(data);
    ASSERT_EQ(mods.modes.size(), 3u);
    EXPECT_EQ(mods.modes[1].id, "chosen");
    EXPECT_EQ(mods.modes[1].instructions, "Changed.");
    ASSERT_TRUE(mods_delete_mode(data, "first"));
    ASSERT_TRUE(mods_delete_mode(data, "never-was"));
    EXPECT_EQ(load_mods(data).modes.size(), 2u);
}

TEST_F(ModsTest, CommandRules) {
    EXPECT_EQ(command_error({"/FB Post", " Posts ", " Write a post about "}), "<ok:fb-post>");
    EXPECT_EQ(command_error({"///", "", "p"}), "a name uses lowercase letters, digits and hyphens, e.g. \"fb-post\"");
    for (const char* goal : {"Goal", "/goal"})
        EXPECT_EQ(command_error({goal, "", "p"}), "\"/goal\" is already one of the app's own commands");
    EXPECT_EQ(command_error({"x", "", "  "}), "write the prompt the command sends");
    EXPECT_EQ(command_error({"x", "", std::string(8001, 'p')}), "keep the prompt under 8000 characters");
    EXPECT_EQ(command_error({"zeta", "", "z"}), "<ok:zeta>");
    EXPECT_EQ(command_error({"alpha", "", "a"}), "<ok:alpha>");
    EXPECT_EQ(command_error({"fb-post", "", "replaced"}), "<ok:fb-post>");
    EXPECT_EQ(command_error({"beta", "", "b"}, "alpha"), "<ok:beta>");
    Mods mods = load_mods(data);
    std::vector<std::string> names;
    for (const auto& c : mods.commands) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "fb-post", "zeta"}));
    EXPECT_EQ(mods.commands[1].prompt, "replaced");
    for (const char* other : {"/fb-post", "FB-POST"}) ASSERT_TRUE(mods_delete_command(data, other));
    EXPECT_EQ(load_mods(data).commands.size(), 3u);
    ASSERT_TRUE(mods_delete_command(data, "fb-post"));
    EXPECT_EQ(load_mods(data).commands.size(), 2u);
}

TEST_F(ModsTest, TheFileIsWrittenWithTwoSpaces) {
    ASSERT_TRUE(mods_save_command(data, std::nullopt, {"hi", "", "Say \"hi\" \xC3\xA9"}));
    EXPECT_EQ(KnowledgeFolders::read(file),
              "{\n  \"commands\": [\n    {\n      \"name\": \"hi\",\n      \"description\": \"\",\n      \"prompt\": "
              "\"Say \\\"hi\\\" \xC3\xA9\"\n    }\n  ],\n  \"modes\": []\n}");
}

TEST_F(ModsTest, StrictReaderAndDamagedFiles) {
    const std::pair<const char*, bool> files[] = {
        {R"({"commands": [{"name": "a", "description": "", "prompt": "p", "extra": 1}], "other": 2})", true},
        {R"({"modes": []})", true},
        {R"({"commands": [], "commands": []})", false},
        {R"({"commands": []} trailing)", false},
        {R"({"commands": [{"name": "a", "description": ""}]})", false},
        {R"({"modes": [{"id": "a", "name": "n", "description": "", "instructions": "i", "base": 3}]})", false},
        {R"([])", false},
        {"not json", false},
    };
    for (auto [text, ok] : files) EXPECT_EQ(parse_mods(text).has_value(), ok) << text;

    KnowledgeFolders::write(file, R"({"commands": [{"name": "a", "description": ""}]})");
    EXPECT_TRUE(load_mods(data).commands.empty());
    ASSERT_TRUE(mods_save_command(data, std::nullopt, {"b", "", "p"}));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dirs.data))
        if (e.path().filename().string().starts_with("mods.json.damaged-")) {
            ++aside;
            EXPECT_EQ(KnowledgeFolders::read(e.path()), R"({"commands": [{"name": "a", "description": ""}]})");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_mods(data).commands.size(), 1u);
}

TEST_F(ModsTest, NoDataFolderYet) {
    EXPECT_TRUE(load_mods(std::nullopt).commands.empty());
    EXPECT_EQ(mods_json(load_mods(std::nullopt)).dump(), R"({"commands":[],"modes":[]})");
    EXPECT_EQ(mods_save_mode(std::nullopt, mode("m")).error().message(), "the app's data folder is not ready yet");
    EXPECT_EQ(mods_save_mode(std::nullopt, mode("")).error().message(), "give the mode a name of up to 40 characters");
}

}  // namespace
}  // namespace brind::knowledge
