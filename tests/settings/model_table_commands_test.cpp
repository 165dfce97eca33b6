// The model tables the page hands over, the house settings and the backup route.
#include "settings_harness.hpp"

#include "state/model_tables.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace brind;
using brind::testing::SettingsHarness;
using nlohmann::json;

namespace {

constexpr double k_inf = std::numeric_limits<double>::infinity();

json label(const std::string& id, const std::string& text, json company = nullptr) {
    json e = {{"aliasId", id}, {"label", text}};
    if (!company.is_null()) e["company"] = company;
    return e;
}

}  // namespace

TEST(ModelTableCommands, AliasLabelsAreTrimmedAndReplacedWhole) {
    SettingsHarness h;
    ASSERT_TRUE(h.call("set_alias_labels", {{"entries", {label(" gpt-6-luna ", " Luna ", "   "),
                                                          label("gpt-6-astra", "   "),
                                                          label("claude-opus-5", "First", "Co"),
                                                          label("claude-opus-5 ", "Second", " Maker ")}}})
                    .ok);
    const auto* luna = state::find_house_model("gpt-6-luna");
    EXPECT_EQ(state::alias_label_for(*luna), "Luna");
    EXPECT_EQ(state::alias_company_for(*luna), "OpenAI");  // no company keeps the catalogue's
    EXPECT_EQ(state::alias_label_for(*state::find_house_model("gpt-6-astra")), "GPT-6 Astra");
    EXPECT_EQ(state::alias_label_for(*state::find_house_model("claude-opus-5")), "Second");
    EXPECT_EQ(state::alias_company_for(*state::find_house_model("claude-opus-5")), "Maker");

    ASSERT_TRUE(h.call("set_alias_labels", {{"entries", json::array()}}).ok);
    EXPECT_EQ(state::alias_label_for(*luna), "GPT-6 Luna");
}

TEST(ModelTableCommands, MultiplesAndPacesAreClamped) {
    SettingsHarness h;
    const std::vector<std::pair<double, std::optional<double>>> paces = {
        {10, 20}, {120, 120}, {170, 170}, {170.5, k_inf}, {0, std::nullopt}, {-5, std::nullopt}, {-0.0, std::nullopt}};
    json entries = json::array();
    for (std::size_t i = 0; i < paces.size(); ++i) entries.push_back({{"aliasId", "m" + std::to_string(i)}, {"tps", paces[i].first}});
    entries.push_back({{"aliasId", "  "}, {"tps", 100}});
    ASSERT_TRUE(h.call("set_alias_paces", {{"entries", entries}}).ok);
    for (std::size_t i = 0; i < paces.size(); ++i)
        EXPECT_EQ(state::alias_pace_for("m" + std::to_string(i)), paces[i].second) << paces[i].first;

    // A pace given as text fails the whole call; the previous paces stay.
    auto bad = h.call("set_alias_paces", {{"entries", {{{"aliasId", "m0"}, {"tps", "fast"}}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(state::alias_pace_for("m0"), 20.0);

    // The multiple divides the usage weight: 3 / m, clamped to 0.5..50.
    const double base = state::alias_multiple_for("gpt-6-luna");
    const std::vector<std::pair<double, double>> multiples = {{0.2, 0.5}, {0, 0.5}, {-4, 0.5}, {75, 50}, {3, 3}};
    for (const auto& [given, stored] : multiples) {
        ASSERT_TRUE(h.call("set_alias_multiples", {{"entries", {{{"aliasId", " gpt-6-luna "}, {"multiple", given}}}}}).ok);
        EXPECT_DOUBLE_EQ(state::alias_multiple_for("gpt-6-luna"), base * 3.0 / stored) << given;
    }
}

TEST(ModelTableCommands, UsageRatesAnswerOneMemberPerModel) {
    SettingsHarness h;
    ASSERT_TRUE(h.call("set_alias_multiples", {{"entries", {{{"aliasId", "nosuch-model"}, {"multiple", 0.5}}}}}).ok);
    EXPECT_EQ(json(h.call("usage_rates", {{"models", json::array()}}).value), json::object());
    auto r = h.call("usage_rates", {{"models", {"nosuch-model", "gpt-6-astra", "nosuch-model"}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.size(), 2u);
    EXPECT_EQ(r.value["nosuch-model"], 1.0);
    EXPECT_DOUBLE_EQ(r.value["gpt-6-astra"].get<double>(), state::alias_multiple_for("gpt-6-astra"));
}

TEST(ModelTableCommands, AliasRoutesNeedEveryMember) {
    SettingsHarness h;
    json routes = {
        {{"aliasId", " gpt-6-luna "}, {"provider", "openrouter"}, {"model", "m"}, {"key", "sk-route-aaaa"}},
        {{"aliasId", "gpt-6-astra"}, {"provider", "openrouter"}, {"model", "m"}, {"key", "   "}},
    };
    ASSERT_TRUE(h.call("set_alias_routes", {{"routes", routes}}).ok);
    auto luna = h.state().routes->alias_route("gpt-6-luna");
    ASSERT_TRUE(luna);
    EXPECT_EQ(luna->alias_id, " gpt-6-luna ");  // kept as received
    EXPECT_FALSE(h.state().routes->alias_route("gpt-6-astra"));
    EXPECT_FALSE(h.call("set_alias_routes", {{"routes", {{{"aliasId", "x"}}}}}).ok);
    EXPECT_TRUE(h.state().routes->alias_route("gpt-6-luna")) << "a refused call keeps the table";
    ASSERT_TRUE(h.call("set_alias_routes", {{"routes", json::array()}}).ok);
    EXPECT_TRUE(h.state().routes->alias_routes().empty());
}

TEST(ModelTableCommands, HouseSettingsKeepOnlyValidParts) {
    struct Case {
        const char* what;
        json entry;  // aliasId "m" is added
        state::HouseSettings expected;
    };
    using Range = std::pair<double, double>;
    const Range fast{50, 60};
    const std::array<double, 3> prices{1, 2, 0};
    const json good_rest = {{"fastMin", 50}, {"fastMax", 60}, {"priceInput", 1}, {"priceOutput", 2}, {"priceCache", 0}};
    auto with_rest = [&](json e) {
        e.update(good_rest);
        return e;
    };
    const std::vector<Case> cases = {
        {"only an id", json::object(), {}},
        {"pace upside down", with_rest({{"paceMin", 30}, {"paceMax", 20}}), {std::nullopt, fast, prices, {}}},
        {"pace too slow", with_rest({{"paceMin", 10}, {"paceMax", 100}}), {std::nullopt, fast, prices, {}}},
        {"pace too fast", with_rest({{"paceMin", 20}, {"paceMax", 180}}), {std::nullopt, fast, prices, {}}},
        {"pace at the bounds", {{"paceMin", 20}, {"paceMax", 20}}, {Range{20, 20}, std::nullopt, std::nullopt, {}}},
        {"pace at the top", {{"paceMin", 170}, {"paceMax", 170}}, {Range{170, 170}, std::nullopt, std::nullopt, {}}},
        {"half a pace", {{"paceMin", 30}}, {}},
        {"a negative price", {{"priceInput", -1}, {"priceOutput", 2}, {"priceCache", 0}}, {}},
        {"two prices", {{"priceInput", 1}, {"priceOutput", 2}}, {}},
        {"efforts filtered", {{"efforts", {"High", "turbo", "max"}}}, {std::nullopt, std::nullopt, std::nullopt, {"max"}}},
        {"efforts sorted", {{"efforts", {"max", "low", "none", "max"}}},
         {std::nullopt, std::nullopt, std::nullopt, {"none", "low", "max"}}},
        {"ties keep their order", {{"efforts", {"light", "low"}}}, {std::nullopt, std::nullopt, std::nullopt, {"light", "low"}}},
        {"ties the other way", {{"efforts", {"low", "light"}}}, {std::nullopt, std::nullopt, std::nullopt, {"low", "light"}}},
        {"every repeat dropped", {{"efforts", {"light", "low", "light"}}},
         {std::nullopt, std::nullopt, std::nullopt, {"light", "low"}}},
    };
    for (const auto& c : cases) {
        SettingsHarness h;
        json entry = c.entry;
        entry["aliasId"] = "m";
        ASSERT_TRUE(h.call("set_house_settings", {{"entries", {entry}}}).ok) << c.what;
        EXPECT_EQ(state::house_settings_for("m"), c.expected) << c.what;
    }
}

TEST(ModelTableCommands, HouseSettingsTableAndMark) {
    SettingsHarness h;
    EXPECT_FALSE(state::house_settings_loaded());
    EXPECT_FALSE(h.call("set_house_settings", {{"entries", {{{"aliasId", "m"}, {"paceMin", "20"}}}}}).ok);
    EXPECT_FALSE(state::house_settings_loaded()) << "a refused call sets no mark";
    ASSERT_TRUE(h.call("set_house_settings",
                       {{"entries", {{{"aliasId", "m"}, {"efforts", {"max"}}}, {{"aliasId", " m "}, {"efforts", {"low"}}}}}})
                    .ok);
    EXPECT_EQ(state::house_settings_for("m")->efforts, std::vector<std::string>{"low"});
    ASSERT_TRUE(h.call("set_house_settings", {{"entries", json::array()}}).ok);
    EXPECT_FALSE(state::house_settings_for("m"));
    EXPECT_TRUE(state::house_settings_loaded());
}

TEST(ModelTableCommands, BackupRouteNeedsAllThreeTexts) {
    SettingsHarness h;
    ASSERT_TRUE(h.call("set_backup_route",
                       {{"provider", " openrouter "}, {"model", " m "}, {"key", " sk-backup-1 "}, {"primaryFull", false}})
                    .ok);
    EXPECT_EQ(h.state().routes->backup_route(), (state::BackupRoute{"openrouter", "m", "sk-backup-1", false}));
    EXPECT_FALSE(h.call("set_backup_route", {{"provider", "x"}, {"model", "y"}, {"key", "z"}}).ok);
    EXPECT_TRUE(h.state().routes->backup_route()) << "a refused call keeps the route";
    ASSERT_TRUE(h.call("set_backup_route", {{"provider", "openrouter"}, {"model", "m"}, {"key", "  "}, {"primaryFull", true}}).ok);
    EXPECT_FALSE(h.state().routes->backup_route());
}
