#include "platform/process_search.hpp"

#include "platform/files.hpp"

namespace brind::process {

namespace fs = std::filesystem;

std::vector<fs::path> path_entries(std::string_view path_variable) {
    std::vector<fs::path> entries;
    std::size_t from = 0;
    while (from <= path_variable.size()) {
        std::size_t colon = path_variable.find(':', from);
        if (colon == std::string_view::npos) colon = path_variable.size();
        const std::string_view entry = path_variable.substr(from, colon - from);
        from = colon + 1;
        if (!entry.starts_with('/')) continue;
        entries.emplace_back(entry);
    }
    return entries;
}

std::optional<fs::path> find_in_folders(std::string_view name, const std::vector<fs::path>& folders) {
    if (name.empty()) return std::nullopt;
    for (const auto& folder : folders) {
        fs::path candidate = folder / name;
        if (files::is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_variable) {
    return find_in_folders(name, path_entries(path_variable));
}

}  // namespace brind::process
