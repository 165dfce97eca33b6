#include "knowledge/stores.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

StoreText read_store_text(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    auto bytes = files::read_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes)) return {std::nullopt, true};
    return {std::move(*bytes), false};
}

std::optional<fs::path> keep_damaged_aside(const fs::path& file) {
    auto aside = state::keep_damaged_file_aside(file, 100);
    if (!aside) return std::nullopt;
    return std::move(*aside);
}

std::string quoted_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::optional<fs::path> project_folder_of(const std::optional<std::string>& project) {
    if (!project) return std::nullopt;
    const std::string_view trimmed = text::trim(*project);
    if (trimmed.empty()) return std::nullopt;
    return fs::path(std::string(trimmed));
}

}  // namespace brind::knowledge
