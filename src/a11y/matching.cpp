#include "a11y/matching.hpp"

#include "platform/text.hpp"

#include <string>
#include <vector>

namespace brind::a11y {

namespace {

constexpr std::string_view k_typing_roles[] = {"edit", "combobox", "document"};
constexpr std::string_view k_press_roles[] = {"button", "checkbox", "combobox", "link",
                                              "menuitem", "radio", "splitbutton", "tab"};
constexpr std::string_view k_item_roles[] = {"listitem", "treeitem", "dataitem", "headeritem"};
constexpr std::string_view k_always_listed[] = {"edit", "radio", "slider", "spinner", "combobox", "checkbox", "document"};
constexpr std::string_view k_listed_when_named[] = {
    "pane",   "list",   "tree",   "tabs",   "grid",    "text",    "group",    "thumb",     "image",
    "table",  "custom", "window", "header", "menubar", "toolbar", "titlebar", "scrollbar", "statusbar"};
constexpr std::size_t k_listed_names = 12;

// Role words are short: text::is_one_of compares lengths before bytes.
bool in(std::string_view role, std::span<const std::string_view> group) { return text::is_one_of(role, group); }

std::string normalised(std::string_view s) { return text::unicode_lower(text::trim(s)); }

// Whether one of the words of `s` (cut at every character that is neither a letter nor a
// digit) equals `w`.
bool has_word(std::string_view s, std::string_view w) {
    std::size_t start = 0, pos = 0;
    auto piece_matches = [&](std::size_t end) { return end - start == w.size() && s.substr(start, end - start) == w; };
    while (pos < s.size()) {
        auto d = text::decode_char(s, pos);
        std::size_t len = d.len ? d.len : 1;
        if (!text::is_letter_or_digit(d.value)) {
            if (piece_matches(pos)) return true;
            start = pos + len;
        }
        pos += len;
    }
    return piece_matches(s.size());
}

}  // namespace

std::int32_t score_control_match(const ListedControl& control, std::string_view wanted_name,
                                 std::optional<std::string_view> wanted_role, bool typing) {
    const std::string w = normalised(wanted_name);
    if (w.empty()) return 0;
    if (wanted_role) {
        const std::string r = normalised(*wanted_role);
        if (!r.empty() && control.role.find(r) == std::string::npos) return 0;
    }
    const std::string n = normalised(control.name);
    const std::string a = normalised(control.automation_id);
    std::int32_t score = 0;
    if (n == w)
        score = 100;
    else if (a == w)
        score = 95;
    else if (n.starts_with(w))
        score = 80;
    else if (has_word(n, w))
        score = 72;
    else if (n.find(w) != std::string::npos)
        score = 60;
    else if (!a.empty() && a.find(w) != std::string::npos)
        score = 40;
    else
        return 0;
    if (typing) {
        // Text goes into fields only: a menu or button of the field's name is never typed into.
        if (!is_editable_role(control.role)) return 0;
        if (in(control.role, k_typing_roles)) score += 12;
    } else if (in(control.role, k_press_roles)) {
        score += wanted_role ? 8 : 12;
    } else if (in(control.role, k_item_roles)) {
        score += 8;
    }
    if (!control.enabled) score -= 30;
    return score;
}

std::optional<std::size_t> best_control_match(std::span<const ListedControl> controls, std::string_view wanted_name,
                                              std::optional<std::string_view> wanted_role, bool typing) {
    std::optional<std::size_t> best;
    std::int32_t best_score = 0;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        std::int32_t s = score_control_match(controls[i], wanted_name, wanted_role, typing);
        if (s > best_score) {
            best_score = s;
            best = i;
        }
    }
    return best;
}

Error describe_missing_control(std::string_view wanted_name, std::optional<std::string_view> wanted_role,
                               std::span<const ListedControl> controls) {
    if (wanted_role && !text::trim(*wanted_role).empty()) {
        if (auto i = best_control_match(controls, wanted_name, std::nullopt, false)) {
            const ListedControl& found = controls[*i];
            std::string m = "no control named \"";
            m.append(wanted_name).append("\" with role \"").append(text::trim(*wanted_role));
            m.append("\" in that window - found \"").append(text::trim(found.name)).append("\" with role \"");
            m.append(found.role).append("\". Omit role or pass role: \"").append(found.role).append("\".");
            return Error(std::move(m));
        }
    }
    std::vector<std::string> names;
    for (const auto& c : controls) {
        if (names.size() == k_listed_names) break;
        std::string_view name = text::trim(c.name);
        if (name.empty() || !control_worth_listing(c)) continue;
        names.push_back("\"" + std::string(name) + "\"");
    }
    if (!names.empty())
        return Error("no control named \"" + std::string(wanted_name) + "\" in that window. Some it does have: " +
                     text::join(names, ", ") + ". Call desktop_find to see them all, or look with take_screenshot.");
    return Error("no control named \"" + std::string(wanted_name) +
                 "\" - this window exposes no named controls (a canvas, game or custom-drawn app). Use "
                 "take_screenshot target \"screen\" and click by x/y instead.");
}

bool control_worth_listing(const ListedControl& c) {
    if (c.width < 2 || c.height < 2) return false;
    if (c.role == "separator") return false;
    if (in(c.role, k_always_listed)) return true;
    const bool named = !text::trim(c.name).empty();
    if (in(c.role, k_listed_when_named)) return named;
    return named || !c.automation_id.empty();
}

bool is_editable_role(std::string_view role) { return in(role, k_typing_roles) || role == "spinner"; }

Error describe_missing_field(std::string_view wanted_name) {
    return Error(std::string(k_no_field_named_text) + "\"" + std::string(wanted_name) +
                 "\" in that window (only fields take typing).");
}

bool is_clickable_role(std::string_view role) {
    return in(role, k_press_roles) || in(role, k_item_roles);
}

}  // namespace brind::a11y
