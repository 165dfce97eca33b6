#pragma once
// The extension ids this build lets start its native-messaging host, and the origins they
// stand for. Both ids are build settings: the store id always, the development id only in
// development builds (anyone can load an unpacked extension under a published id).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::chrome {

// "com.brindlemarsh.chrome".
inline constexpr std::string_view k_host_name = "com.brindlemarsh.chrome";

// The 32-letter Web Store id of the product's extension.
std::string_view store_extension_id();

// The built-in ids in their fixed order: the development id first when this build lists it,
// then the store id.
const std::vector<std::string>& built_in_extension_ids();

// Exactly 32 characters, each a lower-case letter from a to p.
bool is_extension_id(std::string_view id);

// "chrome-extension://{id}/".
std::string extension_origin(std::string_view id);

// The origin among the program's arguments that is one of `ids`' origins; none otherwise.
std::optional<std::string> allowed_origin_in(const std::vector<std::string>& args, const std::vector<std::string>& ids);

}  // namespace brind::chrome
