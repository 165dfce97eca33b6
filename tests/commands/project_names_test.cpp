#include "commands/project_names.hpp"

#include "platform/files.hpp"
#include "state/app_state.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::commands;

namespace {

using brind::testing::TempDir;

const std::string k_forbidden_tail = " in a folder name. Leave out < > : \" / \\ | ? *";

TEST(FolderNameRules, EachRuleWithItsMessage) {
    struct Case {
        std::string name;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"", "Give the project a name."},
        {"   ", "Give the project a name."},
        {".", "That name is not allowed."},
        {" .. ", "That name is not allowed."},
        {"...", "A folder name cannot end with a dot."},
        {"a:b", "Brindlemarsh does not allow \u201C:\u201D" + k_forbidden_tail},
        {"a\tb", "Brindlemarsh does not allow a control character" + k_forbidden_tail},
        {"a\xC2\x85" "b", "Brindlemarsh does not allow a control character" + k_forbidden_tail},  // U+0085
        {"x*y?", "Brindlemarsh does not allow \u201C*\u201D" + k_forbidden_tail},  // the first one decides
        {"a/b", "Brindlemarsh does not allow \u201C/\u201D" + k_forbidden_tail},
        {"report.", "A folder name cannot end with a dot."},
        {"con.", "A folder name cannot end with a dot."},  // rule 4 before rule 5
        {"Com1", "\u201CCom1\u201D is a reserved name. Pick another."},
        {"lpt9.log", "\u201Clpt9.log\u201D is a reserved name. Pick another."},
        {"  aux  ", "\u201Caux\u201D is a reserved name. Pick another."},
        {"nul .txt", "\u201Cnul .txt\u201D is a reserved name. Pick another."},
        {"COM10", std::nullopt},
        {"console", std::nullopt},
        {".hidden", std::nullopt},
        {"My Project", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", std::nullopt},
        {"ab\xE2\x82", std::nullopt},  // a sequence cut short by the end is one U+FFFD
        {"\xFF\x01", "Brindlemarsh does not allow a control character" + k_forbidden_tail},
        {"\xE2\x82:", "Brindlemarsh does not allow \u201C:\u201D" + k_forbidden_tail},
        {std::string(120, 'a'), std::nullopt},
        {std::string(121, 'a'), "That name is too long. Keep it under 120 characters."},
        {[] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "\xC3\xA9";  // 120 characters, 240 bytes
             return s;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_folder_name(c.name), c.message) << c.name;
}

TEST(CheckProjectName, AddsTheAlreadyThereCheckUnderAParent) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "taken");
    EXPECT_EQ(check_project_name(tmp.path().string(), " taken "), "A folder named \u201Ctaken\u201D is already there.");
    EXPECT_EQ(check_project_name("  " + tmp.path().string() + " ", "free"), std::nullopt);
    EXPECT_EQ(check_project_name("   ", "taken"), std::nullopt);  // blank parent: name rules only
    EXPECT_EQ(check_project_name(tmp.path().string(), "a|b"), "Brindlemarsh does not allow \u201C|\u201D" + k_forbidden_tail);
}

struct Prefs {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    std::shared_ptr<state::AppState> state = state::AppState::create(state::fresh_settings(), std::nullopt);
    fs::path settings_file() const { return data / "settings.json"; }
    fs::path broken_data() const {
        (void)files::write_file_atomically(tmp.path() / "file", "x");
        return tmp.path() / "file" / "data";
    }
};

TEST(PreferenceCommands, OfferedValuesAreStoredOthersRefused) {
    Prefs p;
    auto wait = set_ask_wait(*p.state, p.data, 3);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().message(), "3 minutes is not one of the offered waits");
    EXPECT_FALSE(fs::exists(p.settings_file()));
    ASSERT_TRUE(set_ask_wait(*p.state, p.data, 10));
    ASSERT_TRUE(set_ask_wait(*p.state, p.data, 0));
    EXPECT_EQ(p.state->settings->snapshot().ask_wait_minutes, 0u);

    for (std::uint32_t bad : {1u, 9u}) {
        auto r = set_swarm_workers(*p.state, p.data, bad, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::to_string(bad) + " helpers is not one of the offered sizes");
    }
    ASSERT_TRUE(set_swarm_workers(*p.state, p.data, 9, true));
    EXPECT_EQ(p.state->settings->snapshot().swarm_workers, 8u);
    EXPECT_TRUE(p.state->settings->snapshot().swarm_auto);
    ASSERT_TRUE(set_swarm_workers(*p.state, p.data, 0, false));
    EXPECT_EQ(p.state->settings->snapshot().swarm_workers, 0u);
    EXPECT_FALSE(p.state->settings->snapshot().swarm_auto);

    auto stored = state::parse_settings_text(*files::read_file(p.settings_file()));
    EXPECT_EQ(*stored, p.state->settings->snapshot());
}

TEST(PreferenceCommands, WhenTheyWrite) {
    Prefs p;
    ASSERT_TRUE(control_prompt_seen(*p.state, p.data));
    EXPECT_TRUE(p.state->settings->snapshot().control_prompted);
    fs::remove(p.settings_file());
    ASSERT_TRUE(control_prompt_seen(*p.state, p.data));
    EXPECT_FALSE(fs::exists(p.settings_file()));  // already seen: nothing written

    // The value is written even when it does not change.
    ASSERT_TRUE(set_prompt_suggestions(*p.state, p.data, false));
    fs::remove(p.settings_file());
    ASSERT_TRUE(set_prompt_suggestions(*p.state, p.data, false));
    EXPECT_TRUE(fs::exists(p.settings_file()));
    EXPECT_FALSE(p.state->settings->snapshot().prompt_suggestions);
}

TEST(PreferenceCommands, AFailedWriteChangesNothingLive) {
    Prefs p;
    const auto before = p.state->settings->snapshot();
    const fs::path broken = p.broken_data();
    EXPECT_FALSE(control_prompt_seen(*p.state, broken));
    EXPECT_FALSE(set_ask_wait(*p.state, broken, 5));
    EXPECT_FALSE(set_swarm_workers(*p.state, broken, 4, std::nullopt));
    EXPECT_FALSE(set_prompt_suggestions(*p.state, broken, false));
    EXPECT_EQ(p.state->settings->snapshot(), before);
}

}  // namespace
