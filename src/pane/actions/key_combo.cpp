#include "pane/actions/key_combo.hpp"

#include "pane/view/pane_facade.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <array>
#include <charconv>
#include <optional>

namespace brind::pane {
namespace {

using nlohmann::json;

struct ModifierWord {
    std::string_view word;
    std::uint8_t bit;
};
constexpr std::array<ModifierWord, 11> k_modifier_words{{
    {"alt", k_mod_alt},         {"option", k_mod_alt},   {"ctrl", k_mod_control}, {"control", k_mod_control},
    {"meta", k_mod_meta},       {"cmd", k_mod_meta},     {"command", k_mod_meta}, {"win", k_mod_meta},
    {"windows", k_mod_meta},    {"super", k_mod_meta},   {"shift", k_mod_shift},
}};

struct ModifierKey {
    std::uint8_t bit;
    std::string_view key;
    std::string_view code;
    int vk;
};
// In the order they are pressed.
constexpr std::array<ModifierKey, 4> k_modifier_keys{{
    {k_mod_alt, "Alt", "AltLeft", 18},
    {k_mod_control, "Control", "ControlLeft", 17},
    {k_mod_meta, "Meta", "MetaLeft", 91},
    {k_mod_shift, "Shift", "ShiftLeft", 16},
}};

struct NamedKey {
    std::string_view name;
    int vk;
};
constexpr std::array<NamedKey, 14> k_named_keys{{
    {"Enter", 13},  {"Escape", 27},  {"Tab", 9},       {"Backspace", 8},  {"Delete", 46},
    {"Insert", 45}, {"ArrowUp", 38}, {"ArrowDown", 40}, {"ArrowLeft", 37}, {"ArrowRight", 39},
    {"Home", 36},   {"End", 35},     {"PageUp", 33},   {"PageDown", 34},
}};

struct Alias {
    std::string_view from;
    std::string_view to;
};
constexpr std::array<Alias, 13> k_aliases{{
    {"return", "Enter"},   {"esc", "Escape"},      {"del", "Delete"},    {"ins", "Insert"},
    {"up", "ArrowUp"},     {"down", "ArrowDown"},  {"left", "ArrowLeft"}, {"right", "ArrowRight"},
    {"pgup", "PageUp"},    {"pgdn", "PageDown"},   {"pagedn", "PageDown"}, {"space", "Space"},
    {"spacebar", "Space"},
}};

struct Punctuation {
    std::string_view chars;  // the plain and the shifted character
    std::string_view code;
    int vk;
};
constexpr std::array<Punctuation, 21> k_punctuation{{
    {";:", "Semicolon", 186},   {"=+", "Equal", 187},      {",<", "Comma", 188},     {"-_", "Minus", 189},
    {".>", "Period", 190},      {"/?", "Slash", 191},      {"`~", "Backquote", 192}, {"[{", "BracketLeft", 219},
    {"\\|", "Backslash", 220},  {"]}", "BracketRight", 221}, {"'\"", "Quote", 222},
    {"!", "Digit1", 49},        {"@", "Digit2", 50},       {"#", "Digit3", 51},      {"$", "Digit4", 52},
    {"%", "Digit5", 53},        {"^", "Digit6", 54},       {"&", "Digit7", 55},      {"*", "Digit8", 56},
    {"(", "Digit9", 57},        {")", "Digit0", 48},
}};

struct ResolvedKey {
    std::string key;
    std::string code;
    int vk = 0;
    std::optional<std::string> text;
};

std::optional<std::uint8_t> modifier_bit(std::string_view piece) {
    std::string word = text::ascii_lower(text::trim(piece));
    for (const auto& m : k_modifier_words)
        if (m.word == word) return m.bit;
    return std::nullopt;
}

// "f" and 1 to 12, with an optional plus sign and leading zeros.
std::optional<int> function_key_number(std::string_view lower) {
    if (lower.size() < 2 || lower[0] != 'f') return std::nullopt;
    std::string_view digits = lower.substr(1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 12) return std::nullopt;
    return n;
}

ResolvedKey resolve_key(std::string name, std::uint8_t mask) {
    if (mask != 0 && name.size() == 1 && text::is_ascii_letter(name[0]))
        name = (mask & k_mod_shift) ? text::ascii_upper(name) : text::ascii_lower(name);
    if (text::char_count(name) > 1) {
        std::string lower = text::ascii_lower(name);
        bool renamed = false;
        for (const auto& a : k_aliases)
            if (a.from == lower) name = std::string(a.to), renamed = true;
        for (const auto& k : k_named_keys)
            if (!renamed && text::ascii_lower(k.name) == lower) name = std::string(k.name), renamed = true;
        if (!renamed)
            if (auto n = function_key_number(lower)) name = "F" + std::to_string(*n);
    }
    for (const auto& k : k_named_keys)
        if (k.name == name) return {name, name, k.vk, std::nullopt};
    if (name.size() >= 2 && name[0] == 'F')
        if (auto n = function_key_number(text::ascii_lower(name)); n && name == "F" + std::to_string(*n))
            return {name, name, 111 + *n, std::nullopt};
    if (name == " " || name == "Space") return {" ", "Space", 32, " "};
    if (text::char_count(name) == 1) {
        const char c = name[0];
        if (name.size() == 1 && text::is_ascii_letter(c)) {
            char upper = static_cast<char>(c & ~0x20);
            return {name, std::string("Key") + upper, upper, name};
        }
        if (name.size() == 1 && c >= '0' && c <= '9') return {name, std::string("Digit") + c, c, name};
        for (const auto& p : k_punctuation)
            if (name.size() == 1 && p.chars.find(c) != std::string_view::npos)
                return {name, std::string(p.code), p.vk, name};
        return {name, "", 0, name};
    }
    return {name, name, 0, std::nullopt};
}

json key_event(std::string_view type, std::string_view key, std::string_view code, int vk, std::uint8_t modifiers) {
    return json{{"type", type},      {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk},
                {"nativeVirtualKeyCode", vk}, {"modifiers", modifiers}};
}

}  // namespace

KeyCombo parse_key_combo(std::string_view input) {
    const std::string_view whole = text::trim(input);
    std::string_view mods;
    std::string_view key;
    if (whole.size() >= 2 && whole.ends_with("++")) {
        mods = whole.substr(0, whole.size() - 2);
        key = "+";
    } else {
        std::size_t plus = whole.rfind('+');
        if (plus == std::string_view::npos || plus == 0 || plus + 1 == whole.size()) return {0, std::string(whole)};
        mods = whole.substr(0, plus);
        key = whole.substr(plus + 1);
    }
    // "++" alone is the plus key: an empty modifier part holds no pieces.
    if (text::trim(mods).empty()) return {0, std::string(key)};
    std::uint8_t mask = 0;
    for (std::string_view piece : text::split(mods, "+")) {
        auto bit = modifier_bit(piece);
        if (!bit) return {0, std::string(whole)};
        mask |= *bit;
    }
    return {mask, std::string(key)};
}

std::vector<json> key_combo_events(std::string_view text) {
    const KeyCombo combo = parse_key_combo(text);
    const ResolvedKey key = resolve_key(combo.key, combo.modifiers);
    std::vector<json> events;
    std::uint8_t held = 0;
    for (const auto& m : k_modifier_keys) {
        if (!(combo.modifiers & m.bit)) continue;
        held |= m.bit;
        events.push_back(key_event("rawKeyDown", m.key, m.code, m.vk, held));
    }
    json down = key_event("rawKeyDown", key.key, key.code, key.vk, combo.modifiers);
    if (key.text && !(combo.modifiers & (k_mod_alt | k_mod_control | k_mod_meta))) down["text"] = *key.text;
    events.push_back(std::move(down));
    events.push_back(key_event("keyUp", key.key, key.code, key.vk, combo.modifiers));
    for (auto m = k_modifier_keys.rbegin(); m != k_modifier_keys.rend(); ++m) {
        if (!(combo.modifiers & m->bit)) continue;
        held &= static_cast<std::uint8_t>(~m->bit);
        events.push_back(key_event("keyUp", m->key, m->code, m->vk, held));
    }
    return events;
}

Result<void> press_key_combo(const PaneEnv& env, std::string_view text, bool in_sequence) {
    for (const json& event : key_combo_events(text)) TRY(pane_call(env, "Input.dispatchKeyEvent", event, k_pane_call_seconds));
    runtime::clock().sleep_for(in_sequence ? k_key_pause_in_sequence : k_key_pause, env.stop.get());
    return {};
}

}  // namespace brind::pane
