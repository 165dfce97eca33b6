#include "state/path_key.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"

#include <algorithm>
#include <filesystem>

namespace brind::state {

std::string normalize_path_key(std::string_view path) { return text::unicode_lower(normalize_path_key_keep_case(path)); }

std::string normalize_path_key_keep_case(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    std::filesystem::path resolved = canonicalize_existing_prefix(p).value_or(p);
    std::string key = text::lossy_utf8(resolved.native());
    std::replace(key.begin(), key.end(), '/', '\\');
    if (key.starts_with("\\\\?\\")) key.erase(0, 4);
    while (key.ends_with('\\')) key.pop_back();
    return key;
}

}  // namespace brind::state
