#include "desktop/windows/screen_sources.hpp"

#include "desktop/windows/user_windows.hpp"
#include "desktop/display/window_list.hpp"
#include "platform/desktop_session.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brind::desktop {
namespace {

constexpr std::string_view k_window_prefix = "window:";
constexpr std::string_view k_monitor_prefix = "monitor:";
constexpr std::string_view k_generic_monitor = "generic pnp monitor";

bool generic_name(std::string_view name) {
    if (name.size() != k_generic_monitor.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != k_generic_monitor[i]) return false;
    }
    return true;
}

std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(text::trim(*text)) : std::string();
}

}  // namespace

nlohmann::ordered_json to_json(const ScreenSource& s) {
    return {{"id", s.id}, {"label", s.label}, {"kind", s.kind}, {"width", s.width}, {"height", s.height}};
}

nlohmann::ordered_json to_json(const ScreenFrame& f) {
    return {{"source", f.source}, {"label", f.label}, {"width", f.width}, {"height", f.height}, {"data", f.data}};
}

std::string screen_label(std::size_t index, const MonitorInfo& screen) {
    std::string name = trimmed(screen.name);
    if (name.starts_with("Unknown") || generic_name(name)) name.clear();
    const std::string n = "Screen " + std::to_string(index + 1);
    if (screen.primary) return name.empty() ? n + " (main)" : n + " (main, " + name + ")";
    return name.empty() ? n : n + " (" + name + ")";
}

std::optional<std::uint32_t> parse_source_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<std::vector<ScreenSource>> screen_sources(const CaptureLibrary& library) {
    const std::vector<MonitorInfo> screens = TRY(library.monitors());
    std::vector<ScreenSource> out;
    for (std::size_t i = 0; i < screens.size(); ++i)
        out.push_back({std::string(k_monitor_prefix) + std::to_string(screens[i].id), screen_label(i, screens[i]),
                       "monitor", screens[i].width, screens[i].height});
    const std::vector<CaptureWindow> windows = TRY(library.windows());
    for (const CaptureWindow& w : windows) {
        if (w.minimized.value_or(false)) continue;
        const std::string title = trimmed(w.title);
        if (title.empty()) continue;
        const std::string app = trimmed(w.app);
        std::string label = app.empty() || title.starts_with(app) ? title : app + " - " + title;
        out.push_back({std::string(k_window_prefix) + std::to_string(w.id), std::move(label), "window",
                       w.width.value_or(0), w.height.value_or(0)});
    }
    return out;
}

Result<ScreenFrame> encode_frame(images::RgbImage picture, std::uint32_t max_width, std::uint32_t quality) {
    if (picture.width > max_width) {
        const double h = std::round(double(max_width) * picture.height / picture.width);
        const auto height = static_cast<std::uint32_t>(std::max(1.0, h));
        picture = TRY(images::resize_linear(picture, max_width, height));
    }
    const std::string jpeg = TRY(images::encode_jpeg_rgb(picture, static_cast<int>(quality)));
    return ScreenFrame{{}, {}, picture.width, picture.height, images::data_url("image/jpeg", jpeg)};
}

Result<ScreenFrame> screen_frame(const CaptureLibrary& library, std::string_view source,
                                 std::optional<std::uint32_t> max_width, std::optional<std::uint32_t> quality) {
    const std::uint32_t width = std::clamp(max_width.value_or(k_frame_default_width), k_frame_min_width, k_frame_max_width);
    const std::uint32_t q = std::clamp(quality.value_or(k_frame_default_quality), k_frame_min_quality, k_frame_max_quality);
    std::string id, label;
    images::RgbImage picture;
    if (source.starts_with(k_window_prefix)) {
        const auto number = parse_source_number(source.substr(k_window_prefix.size()));
        if (!number) return fail(std::string(k_unknown_window_text));
        const std::vector<CaptureWindow> windows = TRY(library.windows());
        auto it = std::find_if(windows.begin(), windows.end(), [&](const CaptureWindow& w) { return w.id == *number; });
        if (it == windows.end()) return fail(std::string(k_window_closed_text));
        label = trimmed(it->title);
        if (label.empty()) label = "Window";
        picture = TRY(library.capture_window(*it));
        id = std::string(k_window_prefix) + std::to_string(*number);
    } else {
        const std::vector<MonitorInfo> screens = TRY(library.monitors());
        if (screens.empty()) return fail(std::string(k_no_screen_to_capture_text));
        std::size_t chosen = 0;
        std::optional<std::uint32_t> wanted;
        if (source.starts_with(k_monitor_prefix)) wanted = parse_source_number(source.substr(k_monitor_prefix.size()));
        if (wanted) {
            for (std::size_t i = 0; i < screens.size(); ++i)
                if (screens[i].id == *wanted) {
                    chosen = i;
                    break;
                }
        } else {
            for (std::size_t i = 0; i < screens.size(); ++i)
                if (screens[i].primary) {
                    chosen = i;
                    break;
                }
        }
        label = screen_label(chosen, screens[chosen]);
        picture = TRY(library.capture_monitor(screens[chosen]));
        id = std::string(k_monitor_prefix) + std::to_string(screens[chosen].id);
    }
    ScreenFrame frame = TRY(encode_frame(std::move(picture), width, q));
    frame.source = std::move(id);
    frame.label = std::move(label);
    return frame;
}

CaptureLibrary x11_capture_library(shell::App* app) {
    CaptureLibrary lib;
    lib.monitors = [app] { return list_monitors(app); };
    lib.windows = []() -> Result<std::vector<CaptureWindow>> {
        if (desktop_session::is_wayland_session()) return fail(std::string(k_wayland_capture_missing_text));
        const X11Connection* x = TRY(x11_connection());
        std::vector<CaptureWindow> out;
        for (const X11Window& w : list_x11_windows(*x)) {
            out.push_back(CaptureWindow{w.window, w.title, window_app_name(w.window, w.pid),
                                        static_cast<std::uint32_t>(std::max(0, w.width)),
                                        static_cast<std::uint32_t>(std::max(0, w.height)), w.hidden, w.x, w.y});
        }
        return out;
    };
    lib.capture_monitor = [](const MonitorInfo& m) { return capture_root_area(m.x, m.y, m.width, m.height); };
    lib.capture_window = [](const CaptureWindow& w) {
        return capture_root_area(w.x, w.y, w.width.value_or(0), w.height.value_or(0));
    };
    return lib;
}

}  // namespace brind::desktop
