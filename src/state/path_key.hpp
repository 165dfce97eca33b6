#pragma once
// The project key: one text for every way of writing the same project folder, used to key
// the project preferences and to compare protected paths.

#include <string>
#include <string_view>

namespace brind::state {

// The path resolved by the OS for its longest existing leading part with the remaining
// names appended (a path of which no part exists is used unchanged), as text with invalid
// UTF-8 replaced, every "/" turned into "\", a leading "\\?\" and trailing "\" removed,
// then lower-cased (full Unicode). "/home/u/Apps/Shop/" gives "\home\u\apps\shop".
// Never fails.
std::string normalize_path_key(std::string_view path);
// The same key with the letter case kept, for what must tell /x/Proj from /x/proj apart.
std::string normalize_path_key_keep_case(std::string_view path);

}  // namespace brind::state
