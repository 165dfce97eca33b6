#pragma once
// Folders of our own for what the search fallbacks keep on disk (a browser profile, the node
// scripts): made 0700 and checked, through a descriptor opened without following a link, to be
// a folder this user owns, so that nobody else can plant or swap what we then run or load.

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace brind::search {

// Makes `folder` (its missing parents as usual, the folder itself 0700) and checks it: a real
// folder, not a link, owned by this user; group and other bits are taken away. The error
// names the folder.
Result<void> make_private_folder(const std::filesystem::path& folder);

// The user's cache folder for this program: $XDG_CACHE_HOME when it is set, valid UTF-8 and
// absolute, else .cache in $HOME; joined with `app_identifier`.
std::filesystem::path user_cache_folder(std::string_view app_identifier);

}  // namespace brind::search
