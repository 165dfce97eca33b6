#pragma once
// Copying a file or a folder tree for the path tools, not for other modules. Every file is
// written whole beside its place (a journaled temporary file) and renamed over it, so a
// reader (or a crash) never meets half a copy; permission bits go with the contents.

#include "platform/result.hpp"

#include <filesystem>
#include <vector>

namespace brind::tools {

enum class LinkCopy {
    follow,  // a link is copied as what it leads to (a copy of the user's tree)
    keep,    // a link is copied as a link (a move that crosses file systems)
};

// How links are copied. With `follow` and a `confined_to` folder, a link whose real target
// lies outside that folder is copied as a link, never followed: a copy inside the project
// never brings in what lies outside it.
struct LinkRule {
    LinkCopy links = LinkCopy::follow;
    std::filesystem::path confined_to;  // empty: every link is followed
};

// Copies `from` to `to`: a folder with everything in it (merged into an existing folder),
// anything else as a file (or a link kept as a link) replacing a file at `to`. A folder link
// that leads back into a folder being copied ends the copy with an error naming it. What was
// copied before an error stays.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, LinkRule rule);

// The destination path of every file a copy_tree with `rule` would write, in walk order (a
// link kept as a link only where it replaces something); the same loop error, before
// anything is written.
Result<void> copy_targets(const std::filesystem::path& from, const std::filesystem::path& to, const LinkRule& rule,
                          std::vector<std::filesystem::path>& targets);

}  // namespace brind::tools
