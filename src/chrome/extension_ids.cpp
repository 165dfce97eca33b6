#include "chrome/extension_ids.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#ifndef BRIND_CHROME_STORE_ID
#error "BRIND_CHROME_STORE_ID is a build setting (src/chrome/CMakeLists.txt)"
#endif
#ifndef BRIND_CHROME_SHIPPED_ID
#error "BRIND_CHROME_SHIPPED_ID is a build setting (src/chrome/CMakeLists.txt)"
#endif

namespace brind::chrome {

std::string_view store_extension_id() { return BRIND_CHROME_STORE_ID; }

std::vector<std::string> built_in_extension_ids() {
#ifdef BRIND_CHROME_TEST_HOOKS
    // A test build can play the release flavour, whose only built-in id is the store's.
    if (const char* store_only = std::getenv("BRIND_CHROME_STORE_ONLY"); store_only && *store_only)
        return {std::string(store_extension_id())};
#endif
    std::vector<std::string> out;
#ifdef BRIND_CHROME_DEV_ID
    out.emplace_back(BRIND_CHROME_DEV_ID);
#endif
    out.emplace_back(store_extension_id());
    return out;
}

std::string_view shipped_extension_id() { return BRIND_CHROME_SHIPPED_ID; }

std::vector<std::string> registered_extension_ids(const std::filesystem::path& data_dir) {
    std::vector<std::string> out;
    auto opened = files::open_regular_file(data_dir / k_registered_ids_file, {.follow_links = false});
    if (!opened || opened->info.st_uid != ::geteuid() || (opened->info.st_mode & 022) != 0) return out;
    std::string text;
    if (!files::read_to_end(opened->fd.get(), text, 64 * 1024)) return out;
    for (const auto& line : text::split(text, "\n")) {
        const std::string id(text::trim(line));
        if (is_extension_id(id) && std::ranges::find(out, id) == out.end()) out.push_back(id);
    }
    return out;
}

Result<void> remember_extension_id(const std::filesystem::path& data_dir, std::string_view id) {
    if (!is_extension_id(id)) return fail(std::string(id) + " is not a Chrome extension id");
    auto ids = registered_extension_ids(data_dir);
    if (std::ranges::find(ids, id) != ids.end()) return {};
    ids.emplace_back(id);
    std::string text;
    for (const auto& one : ids) text += one + "\n";
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    return files::write_file_atomically(data_dir / k_registered_ids_file, text, 0600, files::ModeRule::force);
}

std::vector<std::string> allowed_extension_ids(const std::filesystem::path& data_dir,
                                               const std::vector<std::string>& built_in_ids) {
    std::vector<std::string> out = built_in_ids;
    for (auto& id : registered_extension_ids(data_dir))
        if (std::ranges::find(out, id) == out.end()) out.push_back(std::move(id));
    return out;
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
