#pragma once
// The page scripts of the agent's pane actions, all run in the agent's script world. The lookup
// and the reading name elements with one selector function, so a selector the reading lists is
// one the lookup finds again. Not for other modules.

#include <string>
#include <string_view>

namespace brind::pane::detail {

// The shared helpers: selectorFor(el), labelOf(el), fold(s), cut(s, n) and their kin.
extern const std::string_view k_element_helpers;
// "function (" + parameter + ") {" + helpers + body + "}".
std::string function_of(std::string_view parameter, std::string_view helpers, std::string_view body);

// {selector, name, text, x, y, forScroll} -> a target or {error}.
const std::string& lookup_script();
// {selector, beforeLabel, beforeTheme} -> what changed.
const std::string& after_click_script();
// A selector -> whether it named a file input (or its label), now remembered for an upload.
const std::string& mark_file_input_script();
// The element limit -> the page reading, without the page errors.
const std::string& read_script();
// The page world's error list (its last 20 entries), or null when the page keeps none.
extern const std::string_view k_page_errors_read_script;
extern const std::string_view k_current_page_script;
// The wanted selector ("" for none) -> {ok, why, count}.
const std::string& pick_file_input_script();
// [{name, type, data}] -> {ok, why}.
extern const std::string_view k_fill_file_input_script;

}  // namespace brind::pane::detail
