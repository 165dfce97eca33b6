#include "state/project_paths.hpp"

#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits.h>
#include <stdlib.h>
#include <vector>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

// The OS's canonical form (realpath), or its errno.
std::expected<fs::path, int> os_canonical(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected(errno);
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

bool lies_within(const fs::path& inner, const fs::path& folder) {
    auto a = inner.begin();
    for (auto b = folder.begin(); b != folder.end(); ++b) {
        if (b->empty()) continue;  // the empty element after a trailing separator
        if (a == inner.end() || *a != *b) return false;
        ++a;
    }
    return true;
}

}  // namespace

Result<fs::path> attachments_dir(const AppState& state, const std::optional<fs::path>& data_dir) {
    if (auto project = state.project->path())
        return *project / k_project_dot_folder / "attachments";
    if (!data_dir || data_dir->empty()) return fail("no app data dir");
    return *data_dir / "attachments";
}

Result<fs::path> attachments_dir(const AppState& state) { return attachments_dir(state, std::optional<fs::path>(app_data_dir())); }

fs::path current_root(const AppState& state) {
    Settings snapshot = state.settings->snapshot();
    if (auto project = state.project->path()) return *project;
    return workspace_dir(snapshot.workspace_dir);
}

Result<fs::path> resolve_in_project(const AppState& state, std::string_view input) {
    return resolve_in_workspace(current_root(state), input, /*unconfined=*/true);
}

// Reads are confined: a path may name only files under the current root or in an
// attachments folder, where files picked for a chat are copied: the current one and the
// data folder's, which holds the pictures of chats started without a project even while a
// project is open.
Result<fs::path> resolve_readable_path(const AppState& state, std::string_view input) {
    fs::path root = current_root(state);
    if (auto inside = resolve_in_workspace(root, input, /*unconfined=*/false)) return inside;

    fs::path attachments = TRY(attachments_dir(state));
    std::string trimmed = expand_home_prefix(text::trim(input));
    fs::path candidate = trimmed.empty() || trimmed.starts_with('/') ? fs::path(trimmed) : root / trimmed;
    auto canonical = os_canonical(candidate);
    if (!canonical) return fail(os_error_text(canonical.error()));
    for (const fs::path& allowed : {attachments, app_data_dir() / "attachments"}) {
        fs::path folder = os_canonical(allowed).value_or(allowed);
        if (lies_within(*canonical, folder)) return *canonical;
    }
    return fail("path is outside the project");
}

}  // namespace brind::state
