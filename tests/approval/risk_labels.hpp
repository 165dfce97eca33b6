#pragma once
// The labels the risk classifier gives a command, as the approval card shows them: the tests
// spell them out so that a changed wording is a failed expectation.

namespace brind::approval::testing::labels {

inline constexpr const char* k_tree = "Delete a whole folder tree";
inline constexpr const char* k_drive = "Wipe or format a drive";
inline constexpr const char* k_registry = "Change the Windows registry or boot settings";
inline constexpr const char* k_git = "Rewrite or throw away Git history";
inline constexpr const char* k_install = "Install software on this computer";
inline constexpr const char* k_system = "Change system-wide settings or power";

}  // namespace brind::approval::testing::labels
