#include "desktop/tools/app_tips.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>

namespace brind::desktop {
namespace {

struct ChosenTip {
    std::string_view key;
    std::string_view text;
};

std::string tip_lowered(std::string_view text) {
    std::string out(text::trim(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_program(std::string_view app, std::string_view exe) {
    return app == exe || app.ends_with("\\" + std::string(exe));
}

bool tip_name_in(std::string_view app, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), app) != names.end();
}

std::optional<ChosenTip> tip_for(std::string_view app, std::string_view title) {
    const ChosenTip paint{"paint", k_paint_tips}, explorer{"explorer", k_explorer_tip};
    const ChosenTip calculator{"calculator", k_calculator_tip};
    if (is_program(app, "mspaint.exe")) return paint;
    if (is_program(app, "explorer.exe")) return explorer;
    if (app.empty()) {
        if (title.find("paint") != std::string_view::npos && title.find("paintbrush") == std::string_view::npos)
            return paint;
        if (title.find("file explorer") != std::string_view::npos) return explorer;
        if (title.find("calculator") != std::string_view::npos) return calculator;
        return std::nullopt;
    }
    if (tip_name_in(app, {"nemo", "caja", "files", "thunar", "dolphin", "pcmanfm", "nautilus", "pcmanfm-qt",
                     "org.gnome.nautilus"}))
        return ChosenTip{"files", k_files_tip};
    if (app == "finder") return ChosenTip{"finder", k_finder_tip};
    const bool store_app = is_program(app, "applicationframehost.exe") ||
                           (app.ends_with(".exe") && app.find("calculator") != std::string_view::npos);
    if (store_app && title.find("calculator") != std::string_view::npos)
        return ChosenTip{"calculator", k_calculator_display_tip};
    if (tip_name_in(app, {"kcalc", "mate-calc", "calculator", "galculator", "qalculate-gtk", "gnome-calculator"}))
        return calculator;
    if (tip_name_in(app, {"gimp", "pinta", "krita", "drawing", "preview", "paintbrush", "kolourpaint"}) ||
        app.starts_with("gimp-"))
        return ChosenTip{"drawing", k_drawing_tips};
    return std::nullopt;
}

}  // namespace

AppTipsTable& app_tips_table() {
    static AppTipsTable* table = new AppTipsTable;
    return *table;
}

std::optional<std::string> choose_app_tip(AppTipsTable& table, std::uint64_t task, std::string_view app_name,
                                          std::string_view title) {
    if (task != table.task) {
        table.given.clear();
        table.task = task;
    }
    const auto tip = tip_for(tip_lowered(app_name), tip_lowered(title));
    if (!tip) return std::nullopt;
    if (std::find(table.given.begin(), table.given.end(), tip->key) != table.given.end()) return std::nullopt;
    table.given.emplace_back(tip->key);
    return std::string(tip->text);
}

std::optional<std::string> app_tip_for(std::uint64_t task, std::string_view app_name, std::string_view title) {
    AppTipsTable& table = app_tips_table();
    std::lock_guard lock(table.mutex);
    return choose_app_tip(table, task, app_name, title);
}

}  // namespace brind::desktop
