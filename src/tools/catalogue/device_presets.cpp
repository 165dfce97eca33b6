#include "tools/catalogue/device_presets.hpp"

#include "tools/catalogue/tool_catalogue.hpp"

#include <array>

namespace brind::tools {

namespace {

using K = DeviceKind;
using P = DevicePlatform;

constexpr std::array<DevicePreset, 9> k_presets = {{
    {"desktop", "Desktop", 0, 0, K::desktop, P::desktop},
    {"iphone", "iPhone 16", 390, 844, K::phone, P::ios},
    {"iphone-pro-max", "iPhone 16 Pro Max", 440, 956, K::phone, P::ios},
    {"iphone-se", "iPhone SE", 375, 667, K::phone, P::ios},
    {"ipad", "iPad mini", 768, 1024, K::tablet, P::ios},
    {"pixel", "Pixel 8", 412, 915, K::phone, P::android},
    {"galaxy-s24", "Galaxy S24", 360, 780, K::phone, P::android},
    {"galaxy-a", "Galaxy A55", 384, 832, K::phone, P::android},
    {"galaxy-tab", "Galaxy Tab S9", 800, 1280, K::tablet, P::android},
}};

constexpr std::array<std::string_view, k_presets.size()> k_ids = [] {
    std::array<std::string_view, k_presets.size()> ids{};
    for (std::size_t i = 0; i < k_presets.size(); ++i) ids[i] = k_presets[i].id;
    return ids;
}();

}  // namespace

std::span<const DevicePreset> device_presets() { return k_presets; }

std::span<const std::string_view> device_preset_ids() { return k_ids; }

std::string_view platform_name(DevicePlatform platform) {
    switch (platform) {
        case DevicePlatform::ios: return "ios";
        case DevicePlatform::android: return "android";
        case DevicePlatform::desktop: break;
    }
    return "desktop";
}

}  // namespace brind::tools
