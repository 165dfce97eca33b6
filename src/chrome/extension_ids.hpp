#pragma once
// The extension ids this build lets start its native-messaging host, and the origins they
// stand for. Both ids are build settings: the store id always, the development id only in
// development builds (anyone can load an unpacked extension under a published id). Beside
// them, the ids the user registered themselves (the extension folder that ships with the
// program, loaded by hand) are kept in a private file beside the link's secret; the host, the
// listener and the registration accept those too, and nothing else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brind::chrome {

// "com.brindlemarsh.chrome".
inline constexpr std::string_view k_host_name = "com.brindlemarsh.chrome";

// The 32-letter Web Store id of the product's extension.
std::string_view store_extension_id();

// The built-in ids in their fixed order: the development id first when this build lists it,
// then the store id.
std::vector<std::string> built_in_extension_ids();

// The id of the extension folder that ships with the program (its manifest's key), which a
// user may load by hand; allowed only once registered, unless this build lists it itself.
std::string_view shipped_extension_id();

// "chrome-extensions" in the data folder, beside the link's secret: one registered id a line.
inline constexpr std::string_view k_registered_ids_file = "chrome-extensions";

// The ids the user registered: the valid lines of the file, when it is a plain file of this
// user that nobody else may write; none otherwise.
std::vector<std::string> registered_extension_ids(const std::filesystem::path& data_dir);

// Adds `id` to the registered ids (a file of mode 0600); nothing when it is there already.
Result<void> remember_extension_id(const std::filesystem::path& data_dir, std::string_view id);

// The built-in ids followed by the registered ones, each once.
std::vector<std::string> allowed_extension_ids(const std::filesystem::path& data_dir,
                                               const std::vector<std::string>& built_in_ids);

// Exactly 32 characters, each a lower-case letter from a to p.
bool is_extension_id(std::string_view id);

// "chrome-extension://{id}/".
std::string extension_origin(std::string_view id);

// The origin among the program's arguments that is one of `ids`' origins; none otherwise.
std::optional<std::string> allowed_origin_in(const std::vector<std::string>& args, const std::vector<std::string>& ids);

}  // namespace brind::chrome
