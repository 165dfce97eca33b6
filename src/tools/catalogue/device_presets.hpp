#pragma once
// The device views of the browser pane: the one table the pane's device menu, its emulation
// and the `device` choices of browser_open read.

#include <cstdint>
#include <span>
#include <string_view>

namespace brind::tools {

enum class DeviceKind : std::uint8_t { desktop = 0, phone = 1, tablet = 2 };
enum class DevicePlatform : std::uint8_t { desktop = 0, ios = 1, android = 2 };

struct DevicePreset {
    std::string_view id;  // lower case
    std::string_view label;
    double width = 0;  // CSS pixels of the device's screen; 0 for the desktop
    double height = 0;
    DeviceKind kind = DeviceKind::desktop;
    DevicePlatform platform = DevicePlatform::desktop;
};

// The nine views, the desktop first.
std::span<const DevicePreset> device_presets();

// "desktop", "ios" or "android".
std::string_view platform_name(DevicePlatform platform);

}  // namespace brind::tools
