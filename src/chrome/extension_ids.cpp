#include "chrome/extension_ids.hpp"

#include <algorithm>

#ifndef BRIND_CHROME_STORE_ID
#error "BRIND_CHROME_STORE_ID is a build setting (src/chrome/CMakeLists.txt)"
#endif

namespace brind::chrome {

std::string_view store_extension_id() { return BRIND_CHROME_STORE_ID; }

const std::vector<std::string>& built_in_extension_ids() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
#ifdef BRIND_CHROME_DEV_ID
        out.emplace_back(BRIND_CHROME_DEV_ID);
#endif
        out.emplace_back(store_extension_id());
        return out;
    }();
    return ids;
}

bool is_extension_id(std::string_view id) {
    return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string extension_origin(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

std::optional<std::string> allowed_origin_in(const std::vector<std::string>& args, const std::vector<std::string>& ids) {
    for (const auto& a : args) {
        for (const auto& id : ids)
            if (a == extension_origin(id)) return a;
    }
    return std::nullopt;
}

}  // namespace brind::chrome
