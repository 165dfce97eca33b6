#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "fixtures/eventually.hpp"
#include "knowledge/knowledge_commands.hpp"
#include "shell/invocation.hpp"
#include "state/app_state.hpp"

namespace brind::knowledge {
namespace {

using testing::KnowledgeFolders;

struct Answer {
    std::atomic<bool> done{false};
    bool ok = false;
    nlohmann::ordered_json value;
};

// The real dispatcher with this module's commands; tasks run inline, blocking jobs on the pool.
struct KnowledgeCommandsTest : ::testing::Test {
    KnowledgeFolders dirs;
    // Open: the fixture's project; recently opened: `recent`.
    std::filesystem::path recent = dirs.root.path() / "recent";
    std::shared_ptr<state::AppState> state = [&] {
        std::filesystem::create_directories(recent);
        state::Settings s = state::fresh_settings();
        s.recent_projects = {files::path_text(recent)};
        return state::AppState::create(std::move(s), dirs.project);
    }();
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); },
                                    std::make_shared<commands::Services>(commands::Services{.data_dir = dirs.data, .state = state})};
    void SetUp() override { register_knowledge_commands(dispatcher); }

    std::shared_ptr<Answer> call(const std::string& name, nlohmann::json args) {
        auto answer = std::make_shared<Answer>();
        shell::Invocation invocation{name, std::move(args), "main", shell::Reply([answer](shell::ReplyOutcome o) {
                                         answer->ok = o.ok;
                                         answer->value = std::move(o.value);
                                         answer->done = true;
                                     })};
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation)));
        EXPECT_TRUE(testing::eventually([&] { return answer->done.load(); })) << name;
        return answer;
    }
};

TEST_F(KnowledgeCommandsTest, AnswersAsThePageReadsThem) {
    const std::string project = files::path_text(dirs.project);
    auto saved = call("set_memory", {{"scope", "project"}, {"path", project}, {"text", "- likes tea\r\n"}, {"base", nullptr}});
    ASSERT_TRUE(saved->ok) << saved->value.dump();
    EXPECT_EQ(saved->value, 0);
    auto memory = call("get_memory", {{"scope", "project"}, {"path", project}});
    EXPECT_EQ(memory->value["text"], "- likes tea\n");

    auto skill = call("skills_save", {{"project", nullptr}, {"scope", "personal"}, {"name", "tea"},
                                      {"description", "Brewing"}, {"instructions", "Steep."}});
    ASSERT_TRUE(skill->ok) << skill->value.dump();
    EXPECT_EQ(skill->value.dump(), R"({"name":"tea","description":"Brewing","scope":"personal","enabled":true,"path":")" +
                                       files::path_text(dirs.data / "skills" / "tea") + R"(","files":[]})");
    auto got = call("skills_get", {{"project", nullptr}, {"name", "tea"}});
    EXPECT_EQ(got->value["instructions"], "Steep.");
    EXPECT_EQ(call("skills_get", {{"project", nullptr}, {"name", "nope"}})->value, "no skill named nope");
    auto listed = call("skills_list", {{"project", nullptr}});
    EXPECT_EQ(listed->value[0]["name"], "tea");
    EXPECT_FALSE(listed->value[0].contains("instructions"));
    EXPECT_TRUE(call("skills_set_enabled", {{"project", nullptr}, {"scope", "builtin"}, {"name", "game-2d"}, {"on", false}})->ok);
    EXPECT_TRUE(call("skills_delete", {{"project", nullptr}, {"scope", "personal"}, {"name", "tea"}})->ok);

    // A mode without one of its keys is refused before the command runs.
    auto partial = call("mods_save_mode", {{"mode", {{"name", "m"}, {"description", ""}, {"instructions", "i"}, {"base", "ask"}}}});
    EXPECT_FALSE(partial->ok);
    EXPECT_FALSE(std::filesystem::exists(dirs.data / "mods.json"));
    auto mode = call("mods_save_mode", {{"mode", {{"id", ""}, {"name", "Tea time"}, {"description", ""},
                                                  {"instructions", "Be calm."}, {"base", "ask"}}}});
    EXPECT_EQ(mode->value.dump(), R"({"id":"tea-time","name":"Tea time","description":"","instructions":"Be calm.","base":"ask"})");
    auto command = call("mods_save_command", {{"previous", nullptr}, {"command", {{"name", "/Brew"}, {"description", ""}, {"prompt", "Brew it"}}}});
    EXPECT_EQ(command->value["name"], "brew");
    EXPECT_EQ(call("mods_get", nlohmann::json::object())->value.dump(),
              R"({"commands":[{"name":"brew","description":"","prompt":"Brew it"}],"modes":[)" + mode->value.dump() + "]}");
    EXPECT_TRUE(call("mods_delete_command", {{"name", "brew"}})->ok);
    EXPECT_TRUE(call("mods_delete_mode", {{"id", "tea-time"}})->ok);

    auto imported = call("skills_import", {{"project", nullptr}, {"scope", "personal"}, {"source", ""}});
    EXPECT_EQ(imported->value, "choose a SKILL.md file or folder, or paste a link");
}

TEST_F(KnowledgeCommandsTest, SkillCommandsWorkOnlyInAProjectOpenedHere) {
    const std::filesystem::path stranger = dirs.root.path() / "stranger";
    std::filesystem::create_directories(stranger);
    const auto save_in = [&](const std::filesystem::path& folder) {
        return call("skills_save", {{"project", files::path_text(folder)}, {"scope", "project"}, {"name", "tea"},
                                    {"description", "Brewing"}, {"instructions", "Steep."}});
    };
    const std::string refused = "that folder is not a project opened here - open it as a project first";
    auto saved = save_in(stranger);
    EXPECT_FALSE(saved->ok);
    EXPECT_EQ(saved->value, refused);
    EXPECT_TRUE(std::filesystem::is_empty(stranger));
    for (const char* name : {"skills_list", "skills_get"})
        EXPECT_EQ(call(name, {{"project", files::path_text(stranger)}, {"name", "tea"}})->value, refused) << name;
    auto imported = call("skills_import", {{"project", files::path_text(stranger)}, {"scope", "project"}, {"source", "x"}});
    EXPECT_EQ(imported->value, refused);
    // The memory commands too: nothing is read or made in a folder never opened.
    auto remembered = call("set_memory", {{"scope", "project"}, {"path", files::path_text(stranger)}, {"text", "- x"},
                                          {"base", nullptr}});
    EXPECT_EQ(remembered->value, refused);
    EXPECT_EQ(call("get_memory", {{"scope", " Project"}, {"path", files::path_text(stranger)}})->value, refused);
    EXPECT_TRUE(std::filesystem::is_empty(stranger));
    EXPECT_TRUE(call("get_memory", {{"scope", "personal"}, {"path", files::path_text(stranger)}})->ok);
    EXPECT_TRUE(call("get_memory", {{"scope", "project"}, {"path", files::path_text(recent)}})->ok);
    // A folder that does not exist is refused before anything makes it.
    EXPECT_EQ(save_in(dirs.root.path() / "nowhere")->value, refused);
    EXPECT_FALSE(std::filesystem::exists(dirs.root.path() / "nowhere"));

    // The open project, the same folder by another spelling, and a recent one are taken.
    EXPECT_TRUE(save_in(dirs.project)->ok);
    EXPECT_TRUE(save_in(dirs.project / "." / "")->ok);
    EXPECT_TRUE(save_in(recent)->ok);
    EXPECT_EQ(call("skills_get", {{"project", files::path_text(recent)}, {"name", "tea"}})->value["instructions"], "Steep.");
}

}  // namespace
}  // namespace brind::knowledge
