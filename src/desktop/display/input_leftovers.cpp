#include "desktop/display/input_leftovers.hpp"

#include "desktop/display/synthetic_input.hpp"
#include "desktop/display/x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>

namespace brind::desktop {
namespace {

template <class T>
void append_numbers(std::string& out, std::string_view key, const std::vector<T>& values) {
    out += key;
    out += '=';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += ';';
}

template <class T>
bool read_number(std::string_view text, T& out) {
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    if (text.empty()) return parts;
    for (;;) {
        const std::size_t cut = text.find(at);
        parts.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

template <class T>
bool read_numbers(std::string_view text, std::vector<T>& out) {
    for (std::string_view piece : split(text, ',')) {
        T n{};
        if (!read_number(piece, n)) return false;
        out.push_back(n);
    }
    return true;
}

// Whether `keycode` still carries `keysym` and nothing else (the server may read back fewer
// entries than were set, the rest NoSymbol).
bool still_bound(xcb_connection_t* c, const BoundSpare& spare) {
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, spare.keycode, 1), nullptr);
    if (!reply) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    const bool ours = count > 0 && syms[0] == spare.keysym &&
                      std::all_of(syms, syms + count, [&](xcb_keysym_t s) { return s == spare.keysym || s == k_no_symbol; });
    std::free(reply);
    return ours;
}

}  // namespace

std::string held_input_text(const HeldXInput& held) {
    if (held.empty()) return {};
    std::string out;
    append_numbers(out, "keys", held.keys);
    append_numbers(out, "buttons", held.buttons);
    out += "bound=";
    for (std::size_t i = 0; i < held.bound.size(); ++i) {
        if (i) out += ',';
        const BoundSpare& b = held.bound[i];
        out += std::to_string(b.keycode) + "/" + std::to_string(b.keysym) + "/" + std::to_string(b.keysyms_per_keycode);
    }
    // Last: a display name is the rest of the text, whatever it holds.
    return out + ";display=" + held.display;
}

std::optional<HeldXInput> parse_held_input(std::string_view text) {
    HeldXInput held;
    const auto take = [&](std::string_view key) -> std::optional<std::string_view> {
        if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') return std::nullopt;
        text.remove_prefix(key.size() + 1);
        const std::size_t end = text.find(';');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view value = text.substr(0, end);
        text.remove_prefix(end + 1);
        return value;
    };
    const auto keys = take("keys");
    const auto buttons = take("buttons");
    const auto bound = take("bound");
    if (!keys || !buttons || !bound || !text.starts_with("display=")) return std::nullopt;
    held.display = std::string(text.substr(8));
    if (!read_numbers(*keys, held.keys) || !read_numbers(*buttons, held.buttons)) return std::nullopt;
    for (std::string_view piece : split(*bound, ',')) {
        const auto fields = split(piece, '/');
        BoundSpare b;
        if (fields.size() != 3 || !read_number(fields[0], b.keycode) || !read_number(fields[1], b.keysym) ||
            !read_number(fields[2], b.keysyms_per_keycode))
            return std::nullopt;
        held.bound.push_back(b);
    }
    return held;
}

void release_journaled_input(std::string_view name, std::string_view value) {
    if (name != k_held_input_state) return;
    const auto held = parse_held_input(value);
    if (!held || held->empty() || held->display.empty()) return;
    xcb_connection_t* c = xcb_connect(held->display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    X11Connection x;
    x.connection = c;
    x.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    for (std::uint8_t key : held->keys)
        if (keymap && (keymap->keys[key / 8] >> (key % 8) & 1))
            xcb_test_fake_input(c, k_key_release_event, key, XCB_CURRENT_TIME, x.root, 0, 0, 0);
    std::free(keymap);
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, x.root), nullptr);
    for (std::uint8_t button : held->buttons)
        if (pointer && button >= 1 && button <= 5 && (pointer->mask & (XCB_BUTTON_MASK_1 << (button - 1))))
            xcb_test_fake_input(c, k_button_release_event, button, XCB_CURRENT_TIME, x.root, 0, 0, 0);
    std::free(pointer);
    for (const BoundSpare& spare : held->bound) {
        if (!still_bound(c, spare)) continue;
        const std::uint8_t keycode[] = {spare.keycode};
        const std::uint32_t none[] = {k_no_symbol};
        (void)set_keycode_keysyms(x, keycode, none, spare.keysyms_per_keycode);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

}  // namespace brind::desktop
