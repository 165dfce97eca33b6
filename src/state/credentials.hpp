#pragma once
// Secrets in the desktop's credential store (the freedesktop Secret Service on the session
// bus). One entry per secret: service "com.tessevarn.brindlemarsh", account the identifier,
// a point and the entry's name ("com.tessevarn.brindlemarsh.openai" holds openai's key).

#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brind::state {

// The account of an entry: the identifier, ".", the name.
std::string secret_account(std::string_view name);

// Creates or replaces the entry's secret. A store failure is an error whose text begins
// "Platform secure storage failure: " or "Couldn't access platform secure storage: ".
Result<void> save_secret_to_keyring(std::string_view name, std::string_view secret);

// Deletes the entry; a missing entry or a failing store is not an error.
Result<void> delete_secret_from_keyring(std::string_view name);

// The stored text, or none when there is no such entry. A store that cannot be reached or
// is locked is an error the user can read (never silently "no key").
Result<std::optional<std::string>> read_secret_entry(std::string_view name);

// Whether an entry exists; a failing store is an error.
Result<bool> secret_entry_exists(std::string_view name);

}  // namespace brind::state
