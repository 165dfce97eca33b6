#pragma once
// Finding a program the way a PATH search does, but only in folders named outright: an empty
// or relative entry of PATH would mean the working folder (or one below it), where anyone who
// can write a file could plant a program that then runs with our keys.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace brind::process {

// The absolute entries of a PATH value, in order (empty and relative ones skipped).
std::vector<std::filesystem::path> path_entries(std::string_view path_variable);

// The first of `folders` holding an executable regular file `name` (links followed).
std::optional<std::filesystem::path> find_in_folders(std::string_view name,
                                                     const std::vector<std::filesystem::path>& folders);

// find_in_folders over path_entries(path_variable).
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_variable);

}  // namespace brind::process
