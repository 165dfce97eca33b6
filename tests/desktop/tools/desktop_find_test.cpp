// desktop_find over a real window on a server of its own, with the control list worker swapped
// for one that answers a fixed list: the name and role filters, the limits and the notes.
#include "desktop/access/access_requests.hpp"
#include "desktop/tools/desktop_find.hpp"
#include "desktop/x_fixture.hpp"

#include "a11y/scan_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace desktop_find_cases {

namespace a11y = brind::a11y;
namespace desktop = brind::desktop;
using brind::testing::eventually;
using brind::testing::UseDisplay;
using brind::testing::XClient;

a11y::ListedControl df_control(std::string name, std::string role, bool enabled = true) {
    return a11y::ListedControl{std::move(name), std::move(role), "", 20, 30, 80, 24, enabled};
}

class DesktopFind : public brind::testing::OnSharedXServer<DesktopFind> {
protected:
    void SetUp() override {
        OnSharedXServer::SetUp();
        use_ = std::make_unique<UseDisplay>(display());
        saved_ = desktop::access_starters();
        desktop::access_starters().facts = desktop::desktop_facts;
        a11y::reset_window_scan_table_for_tests();
        window_ = std::make_unique<XClient>(display(), std::vector<std::string>{"--title", "Find target"});
        ASSERT_TRUE(eventually([&] { return desktop::window_record_by_id(window_->window()).has_value(); }));
    }
    void TearDown() override {
        desktop::access_starters() = saved_;
        window_.reset();
        use_.reset();
        OnSharedXServer::TearDown();
    }
    // The list worker answers `controls` for every window.
    void answer(std::vector<a11y::ListedControl> controls) {
        desktop::access_starters().list = [controls](a11y::ListRequest r) {
            r.reply.send(controls);
            return true;
        };
    }
    nlohmann::json find(const nlohmann::json& args) {
        auto out = desktop::desktop_find(desktop::DesktopEnv{}, brind::tools::ToolContext{}, args);
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
        return out ? *out : nlohmann::json();
    }

    std::unique_ptr<UseDisplay> use_;
    std::unique_ptr<XClient> window_;
    desktop::AccessStarters saved_;
};

TEST_F(DesktopFind, NameAndRoleFilters) {
    answer({df_control("Save", "button"), df_control("File", "menu"), df_control("Main", "menubar"),
            df_control("Save As", "menuitem"), df_control("Query", "edit"), df_control("Delete", "button", false)});
    const nlohmann::json all = find({{"window", "Find target"}});
    EXPECT_EQ(all["ok"], true);
    EXPECT_EQ(all["window"], "Find target");
    EXPECT_EQ(all["count"], 6);
    ASSERT_EQ(all["controls"].size(), 6u);
    EXPECT_EQ(all["controls"][0], "button \"Save\"");
    EXPECT_EQ(all["controls"][5], "button \"Delete\" [disabled]");
    EXPECT_EQ(all["note"], desktop::k_find_matched_note);
    EXPECT_TRUE(all.contains("state"));

    // A role with a capital letter is lower-cased and need only be contained.
    const nlohmann::json menus = find({{"window", "Find target"}, {"role", " Menu "}});
    EXPECT_EQ(menus["controls"],
              nlohmann::json({"menu \"File\"", "menubar \"Main\"", "menuitem \"Save As\""}));

    // With a name the score decides, and the role is handed to it.
    const nlohmann::json saves = find({{"window", "Find target"}, {"name", "save"}});
    EXPECT_GE(saves["count"].get<int>(), 2);
    EXPECT_EQ(saves["controls"][0], "button \"Save\"");
    const nlohmann::json save_items = find({{"window", "Find target"}, {"name", "Save As"}, {"role", "menuitem"}});
    ASSERT_GE(save_items["count"].get<int>(), 1);
    EXPECT_NE(save_items["controls"].dump().find("menuitem \\\"Save As\\\""), std::string::npos);

    const nlohmann::json none = find({{"window", "Find target"}, {"name", "zzzz"}});
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["controls"], nlohmann::json::array());
    EXPECT_EQ(none["note"], desktop::k_find_nothing_note);
}

TEST_F(DesktopFind, Limits) {
    std::vector<a11y::ListedControl> many;
    for (int i = 0; i < 350; ++i) many.push_back(df_control("Cell " + std::to_string(i), "button"));
    answer(many);
    struct LimitCase {
        nlohmann::json limit;
        std::size_t listed;
    };
    for (const auto& c : std::vector<LimitCase>{{nullptr, 80}, {0, 1}, {1, 1}, {1000, 300}, {"12", 12}, {-3, 80}}) {
        nlohmann::json args{{"window", "Find target"}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        const nlohmann::json out = find(args);
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(out["count"], 350);
        EXPECT_EQ(out["controls"].size(), c.listed);
        EXPECT_EQ(out["note"], std::string(desktop::k_find_matched_note) + " Only the first " +
                                   std::to_string(c.listed) + " of 350 are shown; pass name or role to narrow the list.");
    }
    answer(std::vector<a11y::ListedControl>(many.begin(), many.begin() + 120));
    const nlohmann::json defaulted = find({{"window", "Find target"}});
    EXPECT_EQ(defaulted["count"], 120);
    EXPECT_EQ(defaulted["controls"].size(), 80u);
    EXPECT_TRUE(defaulted["note"].get<std::string>().ends_with(
        " Only the first 80 of 120 are shown; pass name or role to narrow the list."));
}

TEST_F(DesktopFind, ErrorsOfTheWindowAndTheListPassUnchanged) {
    answer({});
    auto missing = desktop::desktop_find(desktop::DesktopEnv{}, {}, {{"window", "no such window anywhere"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), desktop::no_match_text("no such window anywhere"));

    desktop::access_starters().list = [](a11y::ListRequest r) {
        r.reply.send(brind::fail(std::string(a11y::k_no_accessibility_service)));
        return true;
    };
    auto no_bus = desktop::desktop_find(desktop::DesktopEnv{}, {}, {{"window", "Find target"}});
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_EQ(no_bus.error().message(), a11y::k_no_accessibility_service);
}

TEST_F(DesktopFind, AStoppedWindowIsRefusedBeforeAnyWorkerStarts) {
    int starts = 0;
    desktop::access_starters().list = [&starts](a11y::ListRequest r) {
        ++starts;
        r.reply.send(std::vector<a11y::ListedControl>{});
        return true;
    };
    window_->stop();
    auto out = desktop::desktop_find(desktop::DesktopEnv{}, {}, {{"window", "Find target"}});
    window_->resume();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), a11y::k_window_not_responding_text);
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(find({{"window", "Find target"}})["ok"].get<bool>());
    EXPECT_EQ(starts, 1);
}

}  // namespace desktop_find_cases
