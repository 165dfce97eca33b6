#include "platform/child_env.hpp"

#include <algorithm>

namespace brind::process {
namespace {

bool set_on_purpose(const std::vector<std::pair<std::string, std::string>>& set, const std::string& name) {
    return std::ranges::any_of(set, [&](const auto& entry) { return entry.first == name; });
}

void withhold(std::vector<std::string>& remove, const std::vector<std::pair<std::string, std::string>>& set,
              std::span<const std::string> names) {
    for (const std::string& name : names)
        if (!set_on_purpose(set, name) && std::ranges::find(remove, name) == remove.end()) remove.push_back(name);
}

}  // namespace

void withhold_inherited_env(SpawnOptions& options, std::span<const std::string> names) {
    withhold(options.env_remove, options.env_set, names);
}

void withhold_inherited_env(pty::Command& command, std::span<const std::string> names) {
    withhold(command.env_remove, command.env_set, names);
}

}  // namespace brind::process
