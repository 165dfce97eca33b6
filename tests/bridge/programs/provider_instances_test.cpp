#include "bridge/programs/provider_instances.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/programs/registry.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/json.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const std::vector<ProviderInstance>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.id);
    return out;
}

const auto k_never = [](const DriverSpec&) { return false; };
const auto k_always = [](const DriverSpec&) { return true; };

ProviderList read_text(const std::string& text, const std::function<bool(const DriverSpec&)>& add_default = k_never) {
    testing::TempDir dir;
    const fs::path file = dir.path() / std::string(k_providers_file_name);
    testing::put_file(file, text);
    return read_provider_list(file, add_default);
}

TEST(ProviderInstanceJson, StrictFormWithItsExactTexts) {
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"id":"a","driver":"codex"})", ""},
        {R"({"id":"a","driver":"codex","unknown":{"deep":[1,null]},"environment":[{"name":"K"}]})", ""},
        {R"(["a","codex","Name"])", ""},
        {R"(["a"])", "invalid length 1, expected struct ProviderInstance with 11 elements"},
        {R"({"driver":"codex"})", "missing field `id`"},
        {R"({"id":"a"})", "missing field `driver`"},
        {R"({"id":"a","driver":"codex","environment":[{"value":"v"}]})", "missing field `name`"},
        {R"({"id":"a","driver":"codex","displayName":null})", "invalid type: null, expected a string"},
        {R"({"id":"a","driver":"codex","enabled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"id":"a","driver":"codex","environment":{}})", "invalid type: map, expected a sequence"},
        {R"({"id":"a","ID":"b","driver":"codex"})", ""},  // keys are matched exactly
    };
    for (const auto& c : cases) {
        auto read = read_provider_instance(json::parse_strict(c.json).value());
        if (c.error.empty())
            EXPECT_TRUE(read) << c.json << ": " << read.error().long_form();
        else
            EXPECT_EQ(read ? "accepted" : read.error().message(), c.error) << c.json;
    }
    auto from_array = read_provider_instance(json::parse_strict(R"(["a","codex","Name"])").value()).value();
    EXPECT_EQ(from_array.display_name, "Name");
    EXPECT_TRUE(from_array.enabled);
    // A key given twice is refused while parsing, naming it.
    auto twice = json::parse_strict(R"({"id":"a","id":"b","driver":"x"})");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().message().starts_with("duplicate field `id`")) << twice.error().message();
}

TEST(ProviderListFile, WrittenWithEveryKeyTwoSpacesAndNoSecrets) {
    ProviderInstance a;
    a.id = "work";
    a.driver = "codex";
    a.display_name = "Work";
    a.enabled = false;
    a.environment = {{"OPENAI_API_KEY", "sk-secret", true}, {"MODE", "fast", false}};
    ProviderInstance b;
    b.id = "claude";
    b.driver = "claude";
    const std::string text = provider_list_text({a, b});
    std::ifstream golden(BRIND_BRIDGE_FIXTURES + "/bridge-providers.json", std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, want);
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(provider_list_text({}), "[]");

    // What is written reads back (the secret's value as the file holds it: empty).
    auto back = read_text(text).instances;
    a.environment[0].value.clear();
    EXPECT_EQ(back, (std::vector<ProviderInstance>{b, a}));
    EXPECT_FALSE(read_text(text).file_damaged);
}

TEST(ProviderListFile, ReadingGroupsDropsAndAddsDefaults) {
    // Registry order across drivers, file order within one; one gemini only, without homes.
    const std::string file = R"([
        {"id":"p2","driver":"pi"},
        {"id":"c1","driver":"codex"},
        {"id":"g1","driver":"gemini","homePath":"/h","shadowHomePath":"/s"},
        {"id":"ghost","driver":"nosuch"},
        {"id":"g2","driver":"gemini"},
        {"id":"p1","driver":"pi","enabled":false},
        {"id":"Claude","driver":"codex"}
    ])";
    auto list = read_text(file).instances;
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"c1", "Claude", "g1", "p2", "p1"}));
    EXPECT_TRUE(list[2].home_path.empty() && list[2].shadow_home_path.empty());
    EXPECT_FALSE(list[4].enabled);
    EXPECT_TRUE(list[0].enabled) << "a missing enabled reads as true";

    // Defaults: every row but "acp", and none whose id an instance takes in any case ("Claude").
    auto with_defaults = read_text(file, k_always).instances;
    std::vector<std::string> ids = ids_of(with_defaults);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "claude"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "acp"), 0);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
              (std::vector<std::string>{"codex", "c1", "Claude", "antigravity"}));
    EXPECT_EQ(with_defaults.size(), 5u + 13u);
}

TEST(ProviderListFile, DamagedOrMissingFilesReadAsEmpty) {
    struct Case {
        std::string text;
        bool damaged;
    };
    const Case cases[] = {
        {R"([{"id":"a","driver":"codex"},{"id":"b"}])", true},  // one bad entry spoils the file
        {R"({"id":"a","driver":"codex"})", true},
        {R"([] x)", true},
        {R"([{"id":"a","id":"a","driver":"codex"}])", true},
        {" \t\r\n[]\n ", false},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        EXPECT_TRUE(read.instances.empty()) << c.text;
        EXPECT_EQ(read.file_damaged, c.damaged) << c.text;
    }
    auto claude_only = [](const DriverSpec& spec) { return spec.id == "claude"; };
    EXPECT_EQ(ids_of(read_text(cases[0].text, claude_only).instances), std::vector<std::string>{"claude"});
    auto missing = read_provider_list("/nonexistent/bridge-providers.json", claude_only);
    EXPECT_EQ(ids_of(missing.instances), std::vector<std::string>{"claude"});
    EXPECT_FALSE(missing.file_damaged);
    // There but unreadable (a folder in its place): read as empty, and a save must keep it.
    testing::TempDir dir;
    fs::create_directories(dir.path() / "bridge-providers.json");
    auto unreadable = read_provider_list(dir.path() / "bridge-providers.json", k_never);
    EXPECT_TRUE(unreadable.instances.empty());
    EXPECT_TRUE(unreadable.file_damaged);
}

TEST(ProviderInstanceNames, DisplayNameFallsBackToTheRowThenTheDriver) {
    ProviderInstance i;
    i.driver = "copilot";
    i.display_name = "  Mine \t";
    EXPECT_EQ(instance_display_name(i), "Mine");
    i.display_name = " \u3000";
    EXPECT_EQ(instance_display_name(i), "GitHub Copilot");
    i.driver = "gone";
    EXPECT_EQ(instance_display_name(i), "gone");
}

}  // namespace
}  // namespace brind::bridge
