#include "pane/commands/device_views.hpp"

#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "platform/text.hpp"
#include "tools/catalogue/device_presets.hpp"

#include <algorithm>
#include <cmath>

namespace brind::pane {

using nlohmann::json;
using tools::DeviceKind;
using tools::DevicePlatform;
using tools::DevicePreset;

namespace {

constexpr std::string_view k_probe_script = "({ ua: navigator.userAgent, dpr: window.devicePixelRatio })";

const DevicePreset* find_preset(std::string_view device) {
    const std::string_view wanted = text::trim(device);
    for (const auto& row : tools::device_presets())
        if (text::equals_ci(row.id, wanted)) return &row;
    return nullptr;
}

// Halves away from zero, as whole CSS pixels.
std::int64_t device_side(double v) {
    return static_cast<std::int64_t>(std::round(std::clamp(v, k_min_device_side, k_max_device_side)));
}

std::string ios_user_agent(DeviceKind kind) {
    const std::string device_part =
        kind == DeviceKind::tablet ? "iPad; CPU OS 18_5 like Mac OS X" : "iPhone; CPU iPhone OS 18_5 like Mac OS X";
    return "Mozilla/5.0 (" + device_part +
           ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.5 Mobile/15E148 Safari/604.1";
}

std::string android_user_agent(DeviceKind kind, std::string_view version) {
    return "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
           std::string(version) + (kind == DeviceKind::phone ? " Mobile" : "") + " Safari/537.36";
}

}  // namespace

json device_list() {
    json out = json::array();
    for (const auto& row : tools::device_presets())
        out.push_back(json{{"id", row.id},
                           {"label", row.label},
                           {"width", row.width},
                           {"height", row.height},
                           {"mobile", row.kind != DeviceKind::desktop},
                           {"platform", tools::platform_name(row.platform)}});
    return out;
}

PageProbe probe_of(const Result<json>& answer) {
    PageProbe probe;
    if (!answer || !answer->is_object()) return probe;
    if (auto ua = answer->find("ua"); ua != answer->end() && ua->is_string()) probe.ua = ua->get<std::string>();
    if (auto dpr = answer->find("dpr"); dpr != answer->end() && dpr->is_number()) probe.dpr = dpr->get<double>();
    return probe;
}

std::string chrome_version(std::string_view ua) {
    constexpr std::string_view marker = "Chrome/";
    const auto at = ua.find(marker);
    if (at == std::string_view::npos) return std::string(k_default_chrome_version);
    std::string_view rest = ua.substr(at + marker.size());
    if (auto next = rest.find(marker); next != std::string_view::npos) rest = rest.substr(0, next);
    std::size_t n = 0;
    while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
    if (n == 0) return std::string(k_default_chrome_version);
    return std::string(rest.substr(0, n));
}

Result<bool> check_device_switch(std::string_view device, double width, double height) {
    const DevicePreset* row = find_preset(device);
    if (!row) return fail("unknown device view: " + std::string(device));
    if (row->kind == DeviceKind::desktop) return false;
    if (!(std::isfinite(width) && width > 0 && std::isfinite(height) && height > 0))
        return fail(std::string(k_no_room_text));
    return true;
}

Result<std::vector<PaneMethodCall>> device_view_calls(std::string_view device, double width, double height,
                                                      const PageProbe& probe) {
    TRY(check_device_switch(device, width, height));
    const DevicePreset& row = *find_preset(device);
    if (row.kind == DeviceKind::desktop)
        return std::vector<PaneMethodCall>{
            {"Emulation.clearDeviceMetricsOverride", json::object()},
            {"Emulation.setUserAgentOverride", json{{"userAgent", ""}, {"platform", ""}}},
            {"Emulation.setTouchEmulationEnabled", json{{"enabled", false}}},
        };
    const double scale = std::isfinite(probe.dpr) && probe.dpr >= 0.5 && probe.dpr <= 8 ? probe.dpr : 1.0;
    const bool ios = row.platform == DevicePlatform::ios;
    const std::string user_agent =
        ios ? ios_user_agent(row.kind) : android_user_agent(row.kind, chrome_version(probe.ua));
    const std::string platform = ios ? (row.kind == DeviceKind::tablet ? "iPad" : "iPhone") : "Android";
    return std::vector<PaneMethodCall>{
        {"Emulation.setDeviceMetricsOverride",
         json{{"width", device_side(width)}, {"height", device_side(height)}, {"deviceScaleFactor", scale},
              {"mobile", true}}},
        {"Emulation.setUserAgentOverride", json{{"userAgent", user_agent}, {"platform", platform}}},
        {"Emulation.setTouchEmulationEnabled", json{{"enabled", true}, {"maxTouchPoints", 5}}},
    };
}

Result<void> switch_device_view(const PaneEnv& env, std::string_view device, double width, double height) {
    const bool handheld = TRY(check_device_switch(device, width, height));
    if (!pane_exists(env)) return {};
    const PageProbe probe = handheld ? probe_of(pane_evaluate(env, k_probe_script)) : PageProbe{};
    for (const auto& call : TRY(device_view_calls(device, width, height, probe)))
        TRY(pane_call(env, call.method, call.params, k_pane_call_seconds));
    return {};
}

}  // namespace brind::pane
