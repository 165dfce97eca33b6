// Control matching: the score table, the best-match rule, the not-found texts and the listing
// filter, over plain records (no bus).
#include "a11y/control_workers.hpp"
#include "a11y/matching.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using brind::a11y::ListedControl;

ListedControl control(std::string name, std::string role, bool enabled = true, std::string id = "",
                      std::int32_t w = 40, std::int32_t h = 20) {
    return ListedControl{std::move(name), std::move(role), std::move(id), 0, 0, w, h, enabled};
}

struct ScoreCase {
    const char* what;
    ListedControl control;
    std::string wanted;
    std::optional<std::string> role;
    bool typing;
    std::int32_t score;
};

TEST(ControlMatching, ScoresFollowTheRuleTable) {
    const ScoreCase cases[] = {
        {"trimmed equal name, press role", control("Save", "button"), " Save ", {}, false, 112},
        {"disabled loses 30", control("Save", "button", false), " Save ", {}, false, 82},
        {"prefix with an ellipsis", control("Save As\u2026", "menuitem"), "save", {}, false, 92},
        {"word match", control("Save As", "text"), "as", {}, false, 72},
        {"substring only", control("Saveas", "text"), "as", {}, false, 60},
        {"automation id substring", control("", "button", true, "OkButton"), "ok", {}, false, 52},
        {"automation id equal", control("", "button", true, "OkButton"), "okbutton", {}, false, 107},
        {"role filter is a substring", control("Split", "splitbutton"), "split", std::string("button"), false, 108},
        {"role filter refuses", control("Save", "menuitem"), "save", std::string("button"), false, 0},
        {"role filter is lower-cased", control("Save", "button"), "save", std::string(" BUTTON "), false, 108},
        {"empty role filters nothing but lowers the bonus", control("Save", "button"), "save", std::string("  "),
         false, 108},
        {"blank wanted name", control("   ", "button"), "   ", {}, false, 0},
        {"typing prefers the field", control("Search", "edit"), "search", {}, true, 112},
        {"typing never matches a button", control("Search", "button"), "search", {}, true, 0},
        {"nor a menu", control("Search", "menu"), "search", {}, true, 0},
        {"a spin button takes typing without the bonus", control("Size", "spinner"), "size", {}, true, 100},
        {"pressing gives a field nothing", control("Search", "edit"), "search", {}, false, 100},
        {"item roles add 8", control("Row 1", "listitem"), "row 1", {}, false, 108},
        {"no match has no penalty", control("Open", "button", false), "save", {}, false, 0},
        {"dotted capital I lower-cases fully", control("İstanbul", "button"), "i\u0307stanbul", {}, false, 112},
        {"words cut at punctuation", control("File/Open", "menuitem"), "open", {}, false, 84},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> role;
        if (c.role) role = *c.role;
        EXPECT_EQ(brind::a11y::score_control_match(c.control, c.wanted, role, c.typing), c.score) << c.what;
    }
}

TEST(ControlMatching, FinalSigmaNamesMatchTheirContextualLowerCase) {
    // "ΟΔΟΣ" lower-cases to "οδος" with a final sigma; the plain sigma spelling does not equal it.
    auto road = control("ΟΔΟΣ", "button");
    EXPECT_EQ(brind::a11y::score_control_match(road, "οδος", std::nullopt, false), 112);
    EXPECT_EQ(brind::a11y::score_control_match(road, "οδοσ", std::nullopt, false), 0);
}

TEST(ControlMatching, TheFirstOfEqualScoresWinsAndAllZeroIsNoMatch) {
    std::vector<ListedControl> list{control("Cancel", "button"), control("OK", "button"), control("OK", "button")};
    EXPECT_EQ(brind::a11y::best_control_match(list, "ok", std::nullopt, false), 1u);
    EXPECT_EQ(brind::a11y::best_control_match(list, "nothing", std::nullopt, false), std::nullopt);
    // A later control replaces the best only when it scores strictly higher.
    list.insert(list.begin(), control("OK", "button", false));
    EXPECT_EQ(brind::a11y::best_control_match(list, "ok", std::nullopt, false), 2u);
}

TEST(ControlMatching, MissingControlTexts) {
    using brind::a11y::describe_missing_control;
    std::vector<ListedControl> find{control("Results", "text"), control(" Find ", "button")};
    EXPECT_EQ(describe_missing_control("find", std::string_view(" edit "), find).message(),
              "no control named \"find\" with role \"edit\" in that window - found \"Find\" with role \"button\". "
              "Omit role or pass role: \"button\".");

    std::vector<ListedControl> buttons;
    for (int i = 1; i <= 20; ++i) buttons.push_back(control("B" + std::to_string(i), "button"));
    buttons.insert(buttons.begin() + 3, control("", "edit"));          // worth listing, but unnamed
    buttons.insert(buttons.begin() + 5, control("Line", "separator"));  // never listed
    EXPECT_EQ(describe_missing_control(" Zap", std::nullopt, buttons).message(),
              "no control named \" Zap\" in that window. Some it does have: \"B1\", \"B2\", \"B3\", \"B4\", \"B5\", "
              "\"B6\", \"B7\", \"B8\", \"B9\", \"B10\", \"B11\", \"B12\". Call desktop_find to see them all, or look "
              "with take_screenshot.");

    // A role that finds nothing by name falls through to the list.
    EXPECT_EQ(describe_missing_control("zap", std::string_view("edit"), {buttons.data(), 1}).message(),
              "no control named \"zap\" in that window. Some it does have: \"B1\". Call desktop_find to see them "
              "all, or look with take_screenshot.");

    std::vector<ListedControl> unnamed{control("", "group"), control(" ", "image")};
    EXPECT_EQ(describe_missing_control("Go", std::nullopt, unnamed).message(),
              "no control named \"Go\" - this window exposes no named controls (a canvas, game or custom-drawn app). "
              "Use take_screenshot target \"screen\" and click by x/y instead.");
}

TEST(ControlMatching, WorthListingAndClickableRoles) {
    using brind::a11y::control_worth_listing;
    EXPECT_TRUE(control_worth_listing(control("", "edit")));
    EXPECT_FALSE(control_worth_listing(control("", "pane")));
    EXPECT_FALSE(control_worth_listing(control("", "pane", true, "id")));
    EXPECT_TRUE(control_worth_listing(control("", "button", true, "id")));
    EXPECT_FALSE(control_worth_listing(control(" ", "button")));
    EXPECT_FALSE(control_worth_listing(control("Line", "separator")));
    EXPECT_FALSE(control_worth_listing(control("OK", "button", true, "", 1, 20)));
    EXPECT_FALSE(control_worth_listing(control("", "checkbox", true, "", 20, -5)));
    EXPECT_TRUE(control_worth_listing(control("Title", "text")));

    for (const char* role : {"tab", "link", "radio", "button", "menuitem", "listitem", "treeitem", "checkbox",
                             "combobox", "dataitem", "headeritem", "splitbutton"})
        EXPECT_TRUE(brind::a11y::is_clickable_role(role)) << role;
    for (const char* role : {"Button", "edit", "text", "", "menu", "buttons"})
        EXPECT_FALSE(brind::a11y::is_clickable_role(role)) << role;
}

}  // namespace

namespace {

// What typed keys added to a field, read before and after: inserted at the caret, over a
// selection, with characters lost or wrong on the way.
TEST(TypedArrival, CountsWhatTheFieldGainedAndWhatStandsInPlace) {
    using brind::a11y::FieldText;
    const struct {
        const char* label;
        FieldText before;
        std::string after;
        std::string typed;
        std::size_t arrived, in_place;
        bool whole;
    } rows[] = {
        {"at the caret", {{}, "hello world", 6}, "hello \u20acuworld", "\u20acu", 2, 2, true},
        {"over a selection", {{}, "old text", 8, 0, 8}, "\u00e5\u00dc", "\u00e5\u00dc", 2, 2, true},
        {"a return is never typed", {{}, "", 0}, "a\nb", "a\r\nb", 3, 3, true},
        {"characters lost", {{}, "", 0}, "\u20ac \u00ef", "\u20ac\u00e5 \u00ef", 3, 1, false},
        {"characters wrong", {{}, "x", 1}, "x\u00e5\u00e5", "\u00e5\u20ac", 2, 1, false},
        {"nothing arrived", {{}, "keep", 4}, "keep", "abc", 0, 0, false},
    };
    for (const auto& row : rows) {
        FieldText after;
        after.text = row.after;
        const auto got = brind::a11y::typed_arrival(row.before, after, row.typed);
        EXPECT_EQ(got.arrived, row.arrived) << row.label;
        EXPECT_EQ(got.in_place, row.in_place) << row.label;
        EXPECT_EQ(got.whole(), row.whole) << row.label;
    }
}

}  // namespace
