#include "state/project_display_name.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::state {

std::optional<std::string> folder_name_of(std::string_view folder) {
    // Components as the path walker sees them: empty pieces (repeated or trailing "/") and
    // "." are not components; the last one counts only when it is an ordinary name.
    std::string_view last;
    bool any = false;
    for (std::string_view piece : text::split(folder, "/")) {
        if (piece.empty() || piece == ".") continue;
        last = piece;
        any = true;
    }
    if (!any || last == "..") return std::nullopt;
    return text::lossy_utf8(last);
}

std::string resolve_project_name(const std::map<std::string, std::string>& project_names, std::string_view folder) {
    const std::string_view key = text::trim(without_verbatim_prefix(folder));
    if (auto it = project_names.find(std::string(key)); it != project_names.end()) return it->second;
    if (auto name = folder_name_of(folder)) return *name;
    return text::lossy_utf8(folder);
}

}  // namespace brind::state
