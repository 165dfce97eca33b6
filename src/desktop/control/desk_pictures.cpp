#include "desktop/control/desk_pictures.hpp"

#include "desktop/control/engagement.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/windows/screen_sources.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "shell/shell.hpp"
#include "tools/viewing/screenshots_folder.hpp"
#include "tools/call/tool_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace brind::desktop {

std::atomic<bool> main_window_stepped_aside{false};

namespace {

// Publishing takes these one after the other (look, then picture, then close-up slot), never
// two at once; every reader copies under one and lets go before it captures.
std::mutex g_look_mutex;
std::optional<LastLook> g_look;
std::mutex g_picture_mutex;
std::optional<LastPicture> g_picture;
std::mutex g_before_mutex;
std::optional<LastPicture> g_before;

void log_picture_line(const DesktopEnv& env, std::string_view line) {
    if (env.startup_log) env.startup_log(line);
}

std::uint32_t rounded_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(std::round(value));
}

std::int64_t desk_end(std::int32_t start, std::uint32_t size) { return std::int64_t(start) + size; }

std::string outside_text(std::uint32_t width, std::uint32_t height) {
    return "that part of the screen is outside the picture (" + std::to_string(width) + "x" + std::to_string(height) +
           ")";
}

// Asks the overlay page to hide its drawing for the capture while it is there to ask: raises
// the capture flag, waits for the page's acknowledgement (bounded) and a short settle, and
// lowers the flag when it goes, a failed capture too.
class QuietOverlay {
public:
    QuietOverlay() {
        if (!tools::computer_use_active.load() || !overlay_page_ready.load()) return;
        raised_ = true;
        const std::uint64_t before = overlay_quiet_acks.load();
        overlay_quiet = true;
        const runtime::Clock& clock = runtime::clock();
        const auto end = clock.mono() + k_quiet_wait;
        while (overlay_quiet_acks.load() == before && clock.mono() < end) (void)clock.sleep_for(k_quiet_poll, nullptr);
        (void)clock.sleep_for(k_quiet_settle, nullptr);
    }
    ~QuietOverlay() {
        if (raised_) overlay_quiet = false;
    }
    QuietOverlay(const QuietOverlay&) = delete;
    QuietOverlay& operator=(const QuietOverlay&) = delete;

private:
    bool raised_ = false;
};

MonitorInfo monitor_of(const ScreenInfo& screen) {
    return MonitorInfo{screen.id, std::nullopt, screen.x, screen.y, screen.width, screen.height, screen.primary,
                       screen.scale};
}

// One screen's pixels, with no handshake of its own.
Result<images::RgbImage> capture_screen_pixels(const DesktopEnv& env, const ScreenInfo& screen) {
    const MonitorInfo monitor = monitor_of(screen);
    if (env.capture_monitor) return env.capture_monitor(monitor);
    return capture_root_area(monitor.x, monitor.y, monitor.width, monitor.height);
}

// The rectangle's block of one screen's capture, scaled to the capture's resolution.
Result<images::RgbImage> crop_screen_capture(const images::RgbImage& image, const ScreenInfo& screen,
                                             const DeskRect& rect) {
    const double scale = screen.width == 0 ? 1.0 : double(image.width) / double(screen.width);
    const std::int32_t x = saturate_i32((double(rect.left) - screen.x) * scale);
    const std::int32_t y = saturate_i32((double(rect.top) - screen.y) * scale);
    const std::uint32_t w = rounded_u32(double(rect.width) * scale);
    const std::uint32_t h = rounded_u32(double(rect.height) * scale);
    const std::int64_t room_w = std::int64_t(image.width) - std::max<std::int64_t>(x, 0);
    const std::int64_t room_h = std::int64_t(image.height) - std::max<std::int64_t>(y, 0);
    const std::uint64_t cut_w = room_w < 0 ? 0 : std::min<std::uint64_t>(w, std::uint64_t(room_w));
    const std::uint64_t cut_h = room_h < 0 ? 0 : std::min<std::uint64_t>(h, std::uint64_t(room_h));
    return crop_image(image, x, y, cut_w, cut_h);
}

bool screen_holds_rect(const ScreenInfo& screen, const DeskRect& rect) {
    return rect.left >= screen.x && rect.top >= screen.y && desk_end(rect.left, rect.width) <= desk_end(screen.x, screen.width) &&
           desk_end(rect.top, rect.height) <= desk_end(screen.y, screen.height);
}

// The rectangle's block of the composed desk, at its own size.
Result<images::RgbImage> crop_composed(const DesktopEnv& env, const std::vector<ScreenInfo>& screens,
                                       const DeskRect& rect) {
    const images::RgbImage desk = TRY(compose_desk_image(env, screens));
    const ScreenRect all = all_screens_rect(env);
    const std::int64_t x = std::int64_t(rect.left) - all.x, y = std::int64_t(rect.top) - all.y;
    if (rect.width == 0 || rect.height == 0 || x < 0 || y < 0 || x + rect.width > desk.width ||
        y + rect.height > desk.height)
        return fail(outside_text(desk.width, desk.height));
    return crop_image(desk, x, y, rect.width, rect.height);
}

bool rects_overlap(const DeskRect& a, const DeskRect& b) {
    return a.left < desk_end(b.left, b.width) && b.left < desk_end(a.left, a.width) && a.top < desk_end(b.top, b.height) &&
           b.top < desk_end(a.top, a.height);
}

std::string pointer_note(const std::vector<ScreenInfo>& screens, const DeskRect& covered, std::uint32_t picture_width,
                         std::uint32_t picture_height, double s) {
    const auto [x, y] = cursor_position();
    const double px = (double(x) - covered.left) / s, py = (double(y) - covered.top) / s;
    if (px >= 0 && px <= picture_width && py >= 0 && py <= picture_height)
        return "The pointer is at about (" + std::to_string(std::llround(px)) + ", " + std::to_string(std::llround(py)) +
               ") in this picture.";
    std::string label = "no screen";
    const auto on = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& sc) {
        return x >= sc.x && y >= sc.y && x < desk_end(sc.x, sc.width) && y < desk_end(sc.y, sc.height);
    });
    const auto primary = std::find_if(screens.begin(), screens.end(), [](const ScreenInfo& sc) { return sc.primary; });
    if (on != screens.end())
        label = on->label;
    else if (primary != screens.end())
        label = primary->label;
    return "The pointer is outside this picture, on \"" + label + "\".";
}

std::string desk_text(const std::vector<ScreenInfo>& screens, const PictureRequest& request, double s) {
    std::string entries;
    for (const ScreenInfo& sc : screens) {
        if (!entries.empty()) entries += "; ";
        entries += std::to_string(sc.number) + " \"" + sc.label + "\" " + std::to_string(sc.width) + "x" +
                   std::to_string(sc.height) + " at (" + std::to_string(sc.x) + ", " + std::to_string(sc.y) + ")" +
                   (sc.primary ? " [main]" : "");
    }
    std::string text = "The desk holds " + std::string(screens.size() == 1 ? "1 screen" : "these screens") + ": " + entries;
    if (request.key != k_desk_key) return text;
    std::string places;
    auto at = [&](double value, std::int32_t origin) { return std::to_string(saturate_i32((value - origin) / s)); };
    for (const ScreenInfo& sc : screens) {
        if (!places.empty()) places += "; ";
        places += "\"" + sc.label + "\" is at (" + at(sc.x, request.covered.left) + ", " + at(sc.y, request.covered.top) +
                  ") to (" + at(double(desk_end(sc.x, sc.width)), request.covered.left) + ", " +
                  at(double(desk_end(sc.y, sc.height)), request.covered.top) + ")";
    }
    return text + ". In this picture: " + places;
}

// Writes the JPEG whole under a name of its own in the screenshots folder.
Result<std::filesystem::path> save_desk_picture(const std::filesystem::path& project, std::string_view kind,
                                                std::string_view bytes) {
    const std::filesystem::path folder = tools::screenshots_folder(project);
    const std::string name = std::string(kind) + "-" + std::to_string(runtime::clock().wall_ms()) + ".jpg";
    return tools::write_new_file(folder / name, bytes);
}

}  // namespace

std::string shortest_number(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

std::int32_t saturate_i32(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

Result<images::RgbImage> crop_image(const images::RgbImage& image, std::int64_t x, std::int64_t y, std::uint64_t width,
                                    std::uint64_t height) {
    if (x < 0 || y < 0 || width == 0 || height == 0 || x + width > image.width || y + height > image.height)
        return fail(outside_text(image.width, image.height));
    images::RgbImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                         std::vector<std::uint8_t>(width * height * 3)};
    for (std::uint64_t row = 0; row < height; ++row) {
        const auto* from = image.rgb.data() + ((std::uint64_t(y) + row) * image.width + std::uint64_t(x)) * 3;
        std::copy(from, from + width * 3, out.rgb.data() + row * width * 3);
    }
    return out;
}

Result<images::RgbImage> capture_screen_image(const DesktopEnv& env, const ScreenInfo& screen) {
    QuietOverlay quiet;
    return capture_screen_pixels(env, screen);
}

Result<images::RgbImage> compose_desk_image(const DesktopEnv& env, const std::vector<ScreenInfo>& screens) {
    const ScreenRect all = all_screens_rect(env);
    const auto w = static_cast<std::uint32_t>(std::max(1, all.width)), h = static_cast<std::uint32_t>(std::max(1, all.height));
    images::RgbImage desk{w, h, {}};
    desk.rgb.resize(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < desk.rgb.size(); i += 3)
        std::copy(k_desk_background.begin(), k_desk_background.end(), desk.rgb.begin() + std::ptrdiff_t(i));
    std::optional<Error> first_failure;
    QuietOverlay quiet;
    for (const ScreenInfo& screen : screens) {
        auto image = capture_screen_pixels(env, screen);
        if (image && (image->width != screen.width || image->height != screen.height) && screen.width != 0 &&
            screen.height != 0)
            image = images::resize_linear(*image, screen.width, screen.height);
        if (!image) {
            log_picture_line(env, "computer use: screen \"" + screen.label + "\" did not answer the capture (" +
                              image.error().message() + ")");
            if (!first_failure) first_failure = image.error();
            continue;
        }
        images::paste(desk, *image, std::int64_t(screen.x) - all.x, std::int64_t(screen.y) - all.y);
    }
    if (first_failure) return std::unexpected(*first_failure);
    return desk;
}

Result<images::RgbImage> capture_desk_region(const DesktopEnv& env, const std::vector<ScreenInfo>& screens,
                                             const DeskRect& rect) {
    const auto home = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) { return screen_holds_rect(s, rect); });
    if (home == screens.end()) return crop_composed(env, screens, rect);
    const images::RgbImage image = TRY(capture_screen_image(env, *home));
    return crop_screen_capture(image, *home, rect);
}

void show_stop_window(const DesktopEnv& env) {
    if (!env.app) return;
    shell::AppHandle(*env.app).post([env](shell::App& app) {
        const std::string label(k_stop_window_label);
        if (!tools::computer_use_active.load() || !main_window_stepped_aside.load()) return;
        if (!app.window_exists(label)) {
            shell::WindowConfig config;
            config.label = label;
            config.title = std::string(k_stop_window_title);
            config.url = std::string(k_stop_window_page);
            config.width = static_cast<int>(k_stop_window_width);
            config.height = static_cast<int>(k_stop_window_height);
            config.visible = false;
            config.resizable = false;
            config.decorations = false;
            // Above the others, on every workspace, never taking the focus from the user's
            // window; its page paints every pixel, so it needs no compositor.
            config.overlay = true;
            if (auto made = app.window_open(config); !made) {
                log_picture_line(env, "computer use: the Stop window could not be made (" + made.error().message() + ")");
                return;
            }
        }
        const ScreenRect all = all_screens_rect(env);
        (void)app.window_place(label, shell::WindowBounds{all.x + all.width - static_cast<std::int32_t>(k_stop_window_width) -
                                                              k_stop_window_margin,
                                                          all.y + k_stop_window_margin, k_stop_window_width,
                                                          k_stop_window_height});
        // All of it takes the pointer, whatever size the window manager gave it.
        (void)app.window_input_area(label, shell::WindowBounds{0, 0, 8 * k_stop_window_width, 8 * k_stop_window_height});
        (void)app.window_show(label);
    });
}

void hide_stop_window(const DesktopEnv& env) {
    if (env.app) (void)env.app->window_hide(std::string(k_stop_window_label));
}

void step_aside_main_window(const DesktopEnv& env, shell::App* app, const std::vector<DeskRect>& rects) {
    const std::string main(k_main_window_label);
    if (main_window_stepped_aside.load() || !app || !app->window_exists(main)) return;
    if (!app->window_visible(main).value_or(false)) return;
    if (app->window_minimized(main).value_or(false)) return;
    if (!desktop_session::is_wayland_session()) {
        const auto bounds = app->window_outer_bounds(main);
        if (!bounds) return;
        const DeskRect window{bounds->x, bounds->y, bounds->width, bounds->height};
        if (std::none_of(rects.begin(), rects.end(), [&](const DeskRect& r) { return rects_overlap(window, r); })) return;
    }
    if (!app->window_hide(main)) return;
    main_window_stepped_aside = true;
    if (!overlay_viewable()) show_stop_window(env);
    (void)runtime::clock().sleep_for(k_step_aside_settle, nullptr);
    log_picture_line(env, k_stepped_aside_line);
}

std::optional<std::string> mixed_scaling_refusal(const std::vector<ScreenInfo>& screens) {
    if (screens.size() < 2) return std::nullopt;
    const double first = screens.front().scale;
    if (std::none_of(screens.begin(), screens.end(), [&](const ScreenInfo& s) { return std::abs(s.scale - first) > 0.01; }))
        return std::nullopt;
    std::string list;
    for (const ScreenInfo& s : screens) {
        if (!list.empty()) list += ", ";
        list += std::to_string(s.number) + ": " + shortest_number(s.scale) + "x";
    }
    return "these screens use different display scaling (" + list +
           "), so one picture of the whole desk would stretch one screen against the other and the model's numbers "
           "would land on the wrong pixels. Look at one screen at a time instead: screen \"1\", \"2\", and so on.";
}

Result<nlohmann::json> capture_whole_desk(const DesktopEnv& env, shell::App* app, const std::filesystem::path& project,
                                          const std::vector<ScreenInfo>& screens, std::uint32_t width_limit) {
    if (auto refusal = mixed_scaling_refusal(screens)) return fail(std::move(*refusal));
    std::vector<DeskRect> rects;
    for (const ScreenInfo& s : screens) rects.push_back({s.x, s.y, s.width, s.height});
    step_aside_main_window(env, app, rects);
    const ScreenRect all = all_screens_rect(env);
    PictureRequest request;
    request.image = TRY(compose_desk_image(env, screens));
    request.key = std::string(k_desk_key);
    request.short_description = screens.size() == 1 ? screens.front().label : std::string("the whole desk");
    request.covered = DeskRect{all.x, all.y, static_cast<std::uint32_t>(std::max(1, all.width)),
                               static_cast<std::uint32_t>(std::max(1, all.height))};
    const std::string description = screens.size() == 1
                                        ? std::string("\"the only screen\", the whole desk")
                                        : "all " + std::to_string(screens.size()) + " screens at once, in one picture of the desk";
    return publish_desk_picture(env, project, request, width_limit, screens, k_desk_key, description);
}

Result<nlohmann::json> publish_desk_picture(const DesktopEnv&, const std::filesystem::path& project,
                                            const PictureRequest& request, std::uint32_t width_limit,
                                            const std::vector<ScreenInfo>& screens, std::string_view kind,
                                            std::string_view description) {
    std::vector<std::uint8_t> signature = picture_signature(request.image);
    images::RgbImage scaled;
    const images::RgbImage* picture = &request.image;
    if (request.image.width > width_limit && request.image.width > 0) {
        const double height = std::round(double(width_limit) * request.image.height / request.image.width);
        scaled = TRY(images::resize_linear(request.image, width_limit, std::max<std::uint32_t>(1, rounded_u32(height))));
        picture = &scaled;
    }
    const std::string bytes = TRY(images::encode_jpeg_rgb(*picture, k_desk_jpeg_quality));
    const std::filesystem::path path = TRY(save_desk_picture(project, kind, bytes));

    const DeskRect& covered = request.covered;
    LastPicture now{request.key, request.short_description, covered.left, covered.top, covered.width, covered.height,
                    picture->width, picture->height};
    {
        std::lock_guard lock(g_look_mutex);
        g_look = LastLook{request.key, std::move(signature), covered.left, covered.top, covered.width, covered.height};
    }
    std::optional<LastPicture> previous;
    {
        std::lock_guard lock(g_picture_mutex);
        previous = std::exchange(g_picture, now);
    }
    {
        std::lock_guard lock(g_before_mutex);
        if (!kind.ends_with("closeup"))
            g_before.reset();
        else if (!g_before)
            g_before = std::move(previous);
    }

    const double s = now.picture_width == 0 ? 1.0 : std::max(0.0001, double(covered.width) / now.picture_width);
    const std::string note =
        "This is the live desktop: " + std::string(description) + ". " + std::to_string(now.picture_width) + "x" +
        std::to_string(now.picture_height) + " pixels of it are in this picture (that part of the desk is " +
        std::to_string(covered.width) + "x" + std::to_string(covered.height) + ", starting at (" +
        std::to_string(covered.left) + ", " + std::to_string(covered.top) + ")). " + desk_text(screens, request, s) +
        ". Every desktop_* coordinate is read off THIS picture - pass the numbers exactly as they appear here, with no "
        "arithmetic. " +
        pointer_note(screens, covered, now.picture_width, now.picture_height, s);
    const double ratio = now.picture_width == 0 ? 1.0 : std::round(double(covered.width) / now.picture_width * 1000) / 1000;
    nlohmann::json out;
    out["ok"] = true;
    out["path"] = path.string();
    out["captured"] = request.short_description;
    out["screen"] = request.key;
    out["width"] = now.picture_width;
    out["height"] = now.picture_height;
    out["screenWidth"] = covered.width;
    out["screenHeight"] = covered.height;
    out["origin"] = {{"x", covered.left}, {"y", covered.top}};
    out["scale"] = std::isfinite(ratio) ? nlohmann::json(ratio) : nlohmann::json(nullptr);
    out["attachNote"] = note;
    return out;
}

std::optional<LastPicture> last_picture() {
    std::lock_guard lock(g_picture_mutex);
    return g_picture;
}

Result<LastPicture> current_picture() {
    auto picture = last_picture();
    if (!picture) return fail(std::string(k_no_look_yet_text));
    return *picture;
}

std::optional<LastPicture> picture_before_closeup() {
    std::lock_guard lock(g_before_mutex);
    return g_before;
}

bool last_look_exists() {
    std::lock_guard lock(g_look_mutex);
    return g_look.has_value();
}

double picture_scale(const LastPicture& picture) {
    return picture.picture_width == 0 ? 1.0 : double(picture.width) / double(picture.picture_width);
}

const LastPicture& picture_for_points(const LastPicture& current, const std::optional<LastPicture>& before,
                                      const std::vector<std::pair<double, double>>& points) {
    auto all_fit = [&](const LastPicture& p) {
        return std::all_of(points.begin(), points.end(), [&](const std::pair<double, double>& pt) {
            return pt.first >= 0 && pt.first <= p.picture_width && pt.second >= 0 && pt.second <= p.picture_height;
        });
    };
    if (all_fit(current)) return current;
    if (before && all_fit(*before)) return *before;
    return current;
}

std::vector<std::uint8_t> picture_signature(const images::RgbImage& image) {
    std::vector<std::uint8_t> out(k_signature_bytes, 0);
    if (image.width == 0 || image.height == 0) return out;
    for (std::size_t j = 0; j < k_signature_rows; ++j) {
        const std::uint64_t row = std::min<std::uint64_t>(std::uint64_t(image.height) * (2 * j + 1) / 108, image.height - 1);
        for (std::size_t n = 0; n < k_signature_columns; ++n) {
            const std::uint64_t column =
                std::min<std::uint64_t>(std::uint64_t(image.width) * (2 * n + 1) / 192, image.width - 1);
            const std::uint8_t* p = image.rgb.data() + (row * image.width + column) * 3;
            out[j * k_signature_columns + n] = static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) / 256);
        }
    }
    return out;
}

bool signatures_match(const std::vector<std::uint8_t>& stored, const std::vector<std::uint8_t>& fresh) {
    if (stored.empty() || stored.size() != fresh.size()) return false;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (std::abs(int(stored[i]) - int(fresh[i])) > k_signature_tolerance) ++differing;
    return differing < k_signature_changed_samples;
}

PictureChange picture_changed(const DesktopEnv& env) {
    std::optional<LastLook> look;
    {
        std::lock_guard lock(g_look_mutex);
        look = g_look;
    }
    if (!look) return PictureChange::cannot_tell;
    std::string_view key = look->key;
    if (key.starts_with(k_window_key_prefix)) {
        std::string_view digits = key.substr(k_window_key_prefix.size());
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
            const auto active = active_window_info();
            if (active && std::int64_t(active->window_id) != id) return PictureChange::cannot_tell;
        }
    }
    auto screens = list_screens(env);
    if (!screens) return PictureChange::cannot_tell;
    const DeskRect rect{look->left, look->top, look->width, look->height};
    Result<images::RgbImage> fresh = fail(std::string());
    if (key == k_desk_key) {
        fresh = crop_composed(env, *screens, rect);
    } else if (key.starts_with(k_window_key_prefix)) {
        fresh = capture_desk_region(env, *screens, rect);
    } else if (key.starts_with(k_monitor_key_prefix)) {
        const auto id = parse_source_number(key.substr(k_monitor_key_prefix.size()));
        const auto screen = std::find_if(screens->begin(), screens->end(),
                                         [&](const ScreenInfo& s) { return id && s.id == *id; });
        if (screen == screens->end()) return PictureChange::cannot_tell;
        auto image = capture_screen_image(env, *screen);
        if (!image) return PictureChange::cannot_tell;
        fresh = crop_screen_capture(*image, *screen, rect);
    } else {
        return PictureChange::cannot_tell;
    }
    if (!fresh) return PictureChange::cannot_tell;
    std::vector<std::uint8_t> signature = picture_signature(*fresh);
    if (signatures_match(look->signature, signature)) return PictureChange::unchanged;
    std::lock_guard lock(g_look_mutex);
    if (g_look && g_look->key == look->key && g_look->left == look->left && g_look->top == look->top &&
        g_look->width == look->width && g_look->height == look->height)
        g_look->signature = std::move(signature);
    return PictureChange::changed;
}

namespace detail {
void reset_pictures_for_tests() {
    {
        std::lock_guard lock(g_look_mutex);
        g_look.reset();
    }
    {
        std::lock_guard lock(g_picture_mutex);
        g_picture.reset();
    }
    {
        std::lock_guard lock(g_before_mutex);
        g_before.reset();
    }
    main_window_stepped_aside = false;
}
}  // namespace detail

}  // namespace brind::desktop
