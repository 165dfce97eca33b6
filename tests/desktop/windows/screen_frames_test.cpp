// Screen sources and frames over a stand-in capture library (the rules: labels, the choice of
// screen or window, the bounds of a frame) and over the real X11 one (monitors as xrandr lists
// them, pixels as xwd reads them, with MIT-SHM and without).

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "desktop/display/screen_capture.hpp"
#include "desktop/windows/screen_sources.hpp"
#include "fixtures/command_call.hpp"
#include "platform/base64.hpp"
#include "platform/images.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <sstream>

namespace {

namespace desk = brind::desktop;
using brind::testing::RawX;
using brind::testing::UseDisplay;
using brind::testing::XServer;
using brind::testing::XTrace;

desk::MonitorInfo sf_monitor(std::uint32_t id, std::optional<std::string> name, std::int32_t x, std::uint32_t w,
                             std::uint32_t h, bool primary) {
    return desk::MonitorInfo{id, std::move(name), x, 0, w, h, primary, 1.0};
}

brind::images::RgbImage sf_picture(std::uint32_t w, std::uint32_t h) {
    return brind::images::RgbImage{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 0x80)};
}

// Two screens, the second primary; windows with every kind of reading.
struct StandIn {
    std::vector<desk::MonitorInfo> monitors{sf_monitor(11, "LEFT", 0, 3000, 1000, false),
                                            sf_monitor(22, "Generic PnP Monitor", 3000, 800, 600, true)};
    std::vector<desk::CaptureWindow> windows;
    std::vector<std::string> captured;

    desk::CaptureLibrary library() {
        desk::CaptureLibrary lib;
        lib.monitors = [this] { return brind::Result<std::vector<desk::MonitorInfo>>(monitors); };
        lib.windows = [this] { return brind::Result<std::vector<desk::CaptureWindow>>(windows); };
        lib.capture_monitor = [this](const desk::MonitorInfo& m) -> brind::Result<brind::images::RgbImage> {
            captured.push_back("monitor " + std::to_string(m.id));
            return sf_picture(m.width, m.height);
        };
        lib.capture_window = [this](const desk::CaptureWindow& w) -> brind::Result<brind::images::RgbImage> {
            captured.push_back("window " + std::to_string(w.id));
            return sf_picture(w.width.value_or(3), w.height.value_or(1));
        };
        return lib;
    }
};

TEST(ScreenLabel, NamesAndTheMainMark) {
    struct Case {
        std::optional<std::string> name;
        bool primary;
        std::string label;
    };
    const Case cases[] = {
        {"DP-1", true, "Screen 2 (main, DP-1)"},
        {std::nullopt, true, "Screen 2 (main)"},
        {"  HDMI-2 \t", false, "Screen 2 (HDMI-2)"},
        {std::nullopt, false, "Screen 2"},
        {"  GENERIC pnp Monitor  ", false, "Screen 2"},
        {"Unknown display", true, "Screen 2 (main)"},
        {"unknown display", false, "Screen 2 (unknown display)"},
        {"generic pnp monitors", false, "Screen 2 (generic pnp monitors)"},
        {"   ", false, "Screen 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desk::screen_label(1, sf_monitor(1, c.name, 0, 10, 10, c.primary)), c.label) << c.name.value_or("(none)");
}

TEST(ScreenFrame, SourcesAndBoundsChooseWhatIsCaptured) {
    struct Case {
        std::string source;
        std::optional<std::uint32_t> max_width, quality;
        std::string outcome;  // "source|label|width x height" or "error: text"
    };
    const Case cases[] = {
        {"", {}, {}, "monitor:22|Screen 2 (main)|800x600"},
        {"monitor:11", {}, {}, "monitor:11|Screen 1 (LEFT)|1280x427"},
        {"monitor:+11", 1000, {}, "monitor:11|Screen 1 (LEFT)|1000x333"},
        {"monitor:99", {}, {}, "monitor:11|Screen 1 (LEFT)|1280x427"},  // unplugged: the first screen
        {"monitor:", {}, {}, "monitor:22|Screen 2 (main)|800x600"},
        {"monitor:abc", {}, {}, "monitor:22|Screen 2 (main)|800x600"},
        {"Window:42", {}, {}, "monitor:22|Screen 2 (main)|800x600"},
        {"monitor:11", 100, {}, "monitor:11|Screen 1 (LEFT)|480x160"},
        {"monitor:11", 5000, {}, "monitor:11|Screen 1 (LEFT)|2560x853"},
        {"monitor:22", 1280, {}, "monitor:22|Screen 2 (main)|800x600"},
        {"window:+42", {}, {}, "window:42|Window|3x1"},
        {"window:7", 480, 10, "window:7|Editor|3x1"},
        {"window:", {}, {}, "error: Unknown window."},
        {"window:-42", {}, {}, "error: Unknown window."},
        {"window:42x", {}, {}, "error: Unknown window."},
        {"window:4294967296", {}, {}, "error: Unknown window."},
        {"window:43", {}, {}, "error: That window is closed."},
    };
    for (const Case& c : cases) {
        StandIn s;
        s.windows = {{42, "   ", "term", std::nullopt, std::nullopt, false, 0, 0},
                     {7, " Editor ", "code", 3, 1, false, 0, 0}};
        auto frame = desk::screen_frame(s.library(), c.source, c.max_width, c.quality);
        std::string got = frame ? frame->source + "|" + frame->label + "|" + std::to_string(frame->width) + "x" +
                                      std::to_string(frame->height)
                                : "error: " + frame.error().message();
        EXPECT_EQ(got, c.outcome) << c.source;
        if (!frame) continue;
        // The data is a JPEG of exactly the reported size.
        ASSERT_TRUE(frame->data.starts_with("data:image/jpeg;base64,"));
        auto bytes = brind::base64::decode_strict(frame->data.substr(23));
        ASSERT_TRUE(bytes);
        auto decoded = brind::images::decode_to_rgba(*bytes);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->width, frame->width);
        EXPECT_EQ(decoded->height, frame->height);
    }
}

TEST(ScreenFrame, NoScreensAndFailuresOfTheLibrary) {
    StandIn s;
    s.monitors.clear();
    EXPECT_EQ(desk::screen_frame(s.library(), "", {}, {}).error().message(), desk::k_no_screen_to_capture_text);
    auto lib = StandIn{}.library();
    lib.capture_monitor = [](const desk::MonitorInfo&) -> brind::Result<brind::images::RgbImage> {
        return brind::fail(std::string("the monitor went dark"));
    };
    EXPECT_EQ(desk::screen_frame(lib, "monitor:11", {}, {}).error().message(), "the monitor went dark");
    // A capture small enough is not resized.
    auto tiny = desk::encode_frame(sf_picture(3, 1), 480, 60);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 3u);
}

TEST(ScreenSources, ScreensFirstThenTheWindowsWorthListing) {
    StandIn s;
    s.windows = {
        {1, "Terminal - bash", "Terminal", 640, 480, false, 0, 0},  // the title begins with the name
        {2, "notes - terminal", "Terminal", 100, 50, false, 0, 0},  // the name only in other letters
        {3, "My page", "firefox", std::nullopt, 20, std::nullopt, 0, 0},  // state and width unreadable
        {4, "Minimised", "x", 10, 10, true, 0, 0},
        {5, "  ", "x", 10, 10, false, 0, 0},
        {6, std::nullopt, "x", 10, 10, false, 0, 0},
        {7, "Plain", std::nullopt, 10, 10, false, 0, 0},
    };
    auto list = desk::screen_sources(s.library());
    ASSERT_TRUE(list);
    std::ostringstream out;
    for (const auto& e : *list) out << desk::to_json(e).dump() << "\n";
    EXPECT_EQ(out.str(),
              R"J({"id":"monitor:11","label":"Screen 1 (LEFT)","kind":"monitor","width":3000,"height":1000}
{"id":"monitor:22","label":"Screen 2 (main)","kind":"monitor","width":800,"height":600}
{"id":"window:1","label":"Terminal - bash","kind":"window","width":640,"height":480}
{"id":"window:2","label":"Terminal - notes - terminal","kind":"window","width":100,"height":50}
{"id":"window:3","label":"firefox - My page","kind":"window","width":0,"height":20}
{"id":"window:7","label":"Plain","kind":"window","width":10,"height":10}
)J");
    auto failing = s.library();
    failing.windows = [] { return brind::Result<std::vector<desk::CaptureWindow>>(brind::fail(std::string("no list"))); };
    EXPECT_EQ(desk::screen_sources(failing).error().message(), "no list");
}

// --- the X11 library ------------------------------------------------------------------------

// Blocks of known colours on the root of a server without a window manager.
void sf_paint_blocks(RawX& raw) {
    const std::uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
    xcb_connection_t* c = raw.get();
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {colours[i], 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, raw.root(), 200 + i * 500, 100 + (i % 2) * 400, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
    }
    raw.sync();
}

// The root as xwd reads it, in RGB bytes, through ImageMagick.
std::vector<std::uint8_t> sf_xwd_root(const std::string& display) {
    brind::process::SpawnOptions o;
    o.argv = {"sh", "-c", "xwd -root -silent | convert xwd:- rgb:-"};
    o.env_set = {{"DISPLAY", display}};
    auto out = brind::process::run(std::move(o), std::chrono::seconds(60), nullptr);
    if (!out) return {};
    return std::vector<std::uint8_t>(out->out.begin(), out->out.end());
}

void sf_expect_same_area(const std::vector<std::uint8_t>& root, std::uint32_t root_width,
                         const brind::images::RgbImage& area, std::int32_t x0, std::int32_t y0) {
    ASSERT_GE(root.size(), std::size_t(root_width) * (y0 + area.height) * 3);
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < area.height; ++y)
        for (std::uint32_t x = 0; x < area.width * 3; ++x)
            differing += root[(std::size_t(y0 + y) * root_width + x0) * 3 + x] != area.rgb[std::size_t(y) * area.width * 3 + x];
    EXPECT_EQ(differing, 0u);
}

TEST(X11Capture, MonitorsAreTheOnesXrandrLists) {
    XServer server(brind::testing::k_no_wm, {}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    // Two named monitors side by side, the second the main one; a server that does not take
    // monitors from xrandr keeps its one automatic monitor, which is then what is checked.
    brind::testing::x_tool(server.display(), {"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"});
    brind::testing::x_tool(server.display(), {"xrandr", "--setmonitor", "*RIGHT", "1280/338x1024/270+1920+0", "none"});
    UseDisplay use(server.display());
    auto monitors = desk::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().message();
    std::ostringstream ours;
    ours << "Monitors: " << monitors->size() << "\n";
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const auto& m = (*monitors)[i];
        ours << i << ": " << (m.primary ? "*" : "") << m.name.value_or("?") << " " << m.width << "x" << m.height << "+"
             << m.x << "+" << m.y << "\n";
    }
    // xrandr writes "0: +*NAME W/MMxH/MM+X+Y  OUTPUT": the same facts in its own layout.
    std::istringstream theirs(brind::testing::x_tool(server.display(), {"xrandr", "--listmonitors"}));
    std::ostringstream expected;
    std::string line;
    while (std::getline(theirs, line)) {
        if (line.starts_with("Monitors:")) {
            expected << line << "\n";
            continue;
        }
        std::istringstream fields(line);
        std::string index, name, geometry;
        fields >> index >> name >> geometry;
        std::string plain_name = name.substr(name.find_first_not_of("+"));
        unsigned w = 0, wmm = 0, h = 0, hmm = 0;
        int x = 0, y = 0;
        std::sscanf(geometry.c_str(), "%u/%ux%u/%u+%d+%d", &w, &wmm, &h, &hmm, &x, &y);
        expected << index.substr(0, index.size() - 1) << ": " << plain_name << " " << w << "x" << h << "+" << x << "+" << y
                 << "\n";
    }
    EXPECT_EQ(ours.str(), expected.str());
}

class X11CaptureArea : public ::testing::TestWithParam<bool> {};

TEST_P(X11CaptureArea, PixelsEqualXwdWithAndWithoutSharedMemory) {
    const bool shared = GetParam();
    XServer server(brind::testing::k_no_wm,
                   shared ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    RawX raw(server.display());
    sf_paint_blocks(raw);
    XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    UseDisplay use(trace.display());
    const std::vector<std::uint8_t> root = sf_xwd_root(server.display());
    ASSERT_EQ(root.size(), std::size_t(3200) * 1080 * 3);
    // Each half of the root, as the two monitors of the desktop would lie.
    for (auto [x0, w] : {std::pair{0, 1920u}, std::pair{1920, 1280u}}) {
        auto area = desk::capture_root_area(x0, 0, w, 1080);
        ASSERT_TRUE(area) << area.error().message();
        ASSERT_EQ(area->width, w);
        sf_expect_same_area(root, 3200, *area, x0, 0);
    }
    EXPECT_EQ(desk::last_capture_path(), shared ? desk::CapturePath::shared_memory : desk::CapturePath::get_image);
    raw.sync();
    // xtrace names an extension's requests "MIT-SHM-Request(major,minor): GetImage".
    auto shm_reads = [&] {
        std::istringstream log(trace.log());
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find("MIT-SHM-Request") != std::string::npos && line.find("GetImage") != std::string::npos;
        return n;
    };
    if (shared)
        EXPECT_TRUE(brind::testing::eventually([&] { return shm_reads() >= 2; }));
    else
        EXPECT_EQ(shm_reads(), 0u);
    // A rectangle reaching past the root is cut to it; one wholly outside fails.
    auto cut = desk::capture_root_area(3000, 1000, 500, 500);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->width, 200u);
    EXPECT_EQ(cut->height, 80u);
    EXPECT_FALSE(desk::capture_root_area(4000, 0, 10, 10));
}
INSTANTIATE_TEST_SUITE_P(SharedMemory, X11CaptureArea, ::testing::Bool());

// The commands through the dispatcher, on a real server.
TEST(ScreenCommands, ArgumentsAndAnswersThroughTheDispatcher) {
    XServer server(brind::testing::k_no_wm, {}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    auto services = std::make_shared<brind::commands::Services>();
    brind::commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    desk::register_desktop_commands(dispatcher);
    struct Case {
        nlohmann::json args;
        std::string outcome;  // "WIDTHxHEIGHT" of the frame, or the error text's start
    };
    const Case cases[] = {
        {nlohmann::json::object(), "1280x432"},
        {{{"source", nullptr}, {"maxWidth", nullptr}, {"quality", nullptr}}, "1280x432"},
        {{{"maxWidth", 100}, {"quality", 10}}, "480x162"},
        {{{"maxWidth", 5000}, {"quality", 95}}, "2560x864"},
        {{{"quality", 300}}, "invalid args `quality` for command `screen_frame`"},
        {{{"quality", -1}}, "invalid args `quality` for command `screen_frame`"},
        {{{"maxWidth", "wide"}}, "invalid args `maxWidth` for command `screen_frame`"},
        {{{"source", "window:1"}}, "That window is closed."},
    };
    for (const Case& c : cases) {
        auto reply = brind::testing::call_command(dispatcher, "screen_frame", c.args);
        if (!reply.ok) {
            EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.outcome)) << c.args.dump() << ": " << reply.value.dump();
            continue;
        }
        const std::string size = std::to_string(reply.value["width"].get<unsigned>()) + "x" +
                                 std::to_string(reply.value["height"].get<unsigned>());
        EXPECT_EQ(size, c.outcome) << c.args.dump();
        auto bytes = brind::base64::decode_strict(reply.value["data"].get<std::string>().substr(23));
        ASSERT_TRUE(bytes);
        auto decoded = brind::images::decode_to_rgba(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::to_string(decoded->width) + "x" + std::to_string(decoded->height), size);
    }
    auto sources = brind::testing::call_command(dispatcher, "screen_sources");
    ASSERT_TRUE(sources.ok) << sources.value.dump();
    ASSERT_FALSE(sources.value.empty());
    EXPECT_EQ(sources.value[0]["kind"], "monitor");
    EXPECT_EQ(sources.value[0]["label"], "Screen 1 (screen)");
}

}  // namespace
