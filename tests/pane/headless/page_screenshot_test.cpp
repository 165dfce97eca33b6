// The page screenshot: its limits and address rules, the real Chromium rendering project files
// and loopback pages as the unprivileged test user, a stop in the middle of a render, the
// browser that refuses root, and, in the real window, the blank test answered by the page with
// the pane standing in for a flat-colour render.
#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/headless_fixture.hpp"
#include "pane/headless/page_screenshot.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "tools/viewing/screenshots_folder.hpp"
#include "pane/pane_fixture.hpp"
#include "platform/raster.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brind::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<fs::path> no_browser() { return std::nullopt; }

TEST(PageScreenshotRules, SizesAreHeldToTheirLimits) {
    using Size = pane::PageShotSize;
    struct Case {
        json args;
        Size size;
    } cases[] = {
        {json::object(), {1280, 800, 1200}},
        {{{"width", 100}, {"height", 100}, {"delayMs", 0}}, {320, 240, 1200}},
        {{{"width", 5000}, {"height", 9000}, {"delayMs", 60000}}, {3840, 4000, 30000}},
        {{{"width", " 640 "}, {"height", 480.4}, {"delayMs", 500}}, {640, 480, 1200}},
        {{{"width", "wide"}, {"height", nullptr}, {"delayMs", "2500"}}, {1280, 800, 2500}},
        {json::array(), {1280, 800, 1200}},
    };
    for (const auto& c : cases) EXPECT_EQ(pane::page_shot_size(c.args), c.size) << c.args.dump();
}

TEST(PageScreenshotRules, AddressesAndProjectFiles) {
    TempDir dir;
    const fs::path root = dir.path();
    put_file(root / "index.html", "<p>home</p>");
    put_file(root / "pages" / "a b.html", "<p>a</p>");
    fs::create_directories(root / "folder");
    tools::ToolContext ctx;
    ctx.workspace_root = root;
    struct Case {
        json url;
        std::string address, captured;  // or the error in `captured` when `address` is empty
    } cases[] = {
        {"https://example.com/x?y=1", "https://example.com/x?y=1", "https://example.com/x?y=1"},
        {"  http://192.168.1.20:3000/  ", "http://192.168.1.20:3000/", "http://192.168.1.20:3000/"},
        {"pages/a b.html?tab=2&x=%41", "file://" + root.string() + "/pages/a%20b.html?tab=2&x=%41",
         (root / "pages/a b.html").string() + "?tab=2&x=%41"},
        {"HTTP://example.com/", "", "there is no page to screenshot at " + (root / "HTTP:/example.com").string()},
        {"folder", "", "there is no page to screenshot at " + (root / "folder").string()},
        {"missing.html?x", "", "there is no page to screenshot at " + (root / "missing.html").string()},
        {"../elsewhere.html", "", "path escapes the workspace root"},
        {"   ", "file://" + root.string() + "/index.html", (root / "index.html").string()},
        {42, "file://" + root.string() + "/index.html", (root / "index.html").string()},
    };
    for (const auto& c : cases) {
        auto page = pane::shot_page(ctx, json{{"url", c.url}});
        if (c.address.empty()) {
            ASSERT_FALSE(page) << c.url.dump();
            EXPECT_EQ(page.error().message(), c.captured);
        } else {
            ASSERT_TRUE(page) << c.url.dump() << ": " << page.error().message();
            EXPECT_EQ(*page, (pane::ShotPage{c.address, c.captured})) << c.url.dump();
        }
    }
    fs::remove(root / "index.html");
    EXPECT_EQ(pane::shot_page(ctx, json::object()).value().captured, (root / "pages/a b.html").string());
    fs::remove(root / "pages" / "a b.html");
    EXPECT_EQ(pane::shot_page(ctx, json::object()).error().message(), pane::k_no_page_text);
}

TEST(PageScreenshotRules, PictureNamesAreTakenExclusively) {
    // Two calls in the same millisecond with the same label want the same name; neither may
    // open, and so later delete, the other's picture.
    TempDir dir;
    const fs::path wanted = dir.path() / "shot-1700000000000.png";
    auto first = tools::open_new_file(wanted);
    auto second = tools::open_new_file(wanted);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, wanted);
    EXPECT_EQ(second->first, dir.path() / "shot-1700000000000-1.png");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.png");
    auto through_link = tools::open_new_file(dir.path() / "link.png");
    ASSERT_TRUE(through_link);
    EXPECT_EQ(through_link->first, dir.path() / "link-1.png");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(PageScreenshotRules, BrowserArgumentsInTheirOrder) {
    EXPECT_EQ(pane::screenshot_browser_arguments("/usr/bin/chromium", "/p/shot-1.png.profile-ab12Cd", "/p/shot-1.png",
                                                 {320, 240, 1200}, "file:///p/index.html"),
              (std::vector<std::string>{
                  "/usr/bin/chromium", "--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                  "--no-default-browser-check", "--disable-extensions", "--mute-audio",
                  "--user-data-dir=/p/shot-1.png.profile-ab12Cd", "--force-device-scale-factor=1",
                  "--run-all-compositor-stages-before-draw", "--disable-new-content-rendering-timeout",
                  "--window-size=320,240", "--virtual-time-budget=1200", "--screenshot=/p/shot-1.png",
                  "file:///p/index.html"}));
}

// A project of its own and the screenshot's set-up with the real browser as the test user.
class RealScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;
        give_to_test_user(scratch.path());
        env.find_browser = [browser = test_user_chromium(scratch.path(), scratch.path() / "home")] {
            return std::optional<fs::path>(browser);
        };
        // A loaded machine can take longer than a user's would to start the browser; these
        // tests are about the picture, not how soon it comes.
        env.render_grace = std::chrono::seconds(30);
        ctx.workspace_root = root;
        ctx.session_id = "chat-1";
        ctx.stop = runtime::make_cancel_token();
        fs::create_directories(root);
    }
    fs::path shots() const { return root / ".brindlemarsh" / "screenshots"; }
    // The tool, as a render by the real browser. Now and then the browser, started as the test
    // user beside the others of the run, never finishes: the tool then rightly reports that no
    // picture came (or, with the pane open, falls back to the pane). Such a render is taken
    // again, up to three times, its leftovers removed first, so that a test sees what the page
    // gives; a browser that never renders still fails it.
    Result<json> render(const json& args) {
        Result<json> shot = fail("not rendered");
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const std::vector<fs::path> before = left_in_shots();
            shot = pane::tool_take_screenshot(env, ctx, args);
            const bool hung = shot ? (*shot).value("note", "") == pane::k_render_failed_note
                                   : shot.error().message().starts_with("the headless browser produced no image");
            if (!hung) break;
            for (const auto& name : left_in_shots()) {
                if (std::find(before.begin(), before.end(), name) != before.end()) continue;
                std::error_code ec;
                fs::remove_all(shots() / name, ec);
            }
        }
        return shot;
    }
    std::vector<fs::path> left_in_shots() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(shots(), ec)) out.push_back(e.path().filename());
        return out;
    }
    // The colour at the picture's middle.
    static std::array<int, 3> middle_colour(const std::string& path) {
        auto image = raster::decode(file_text(path));
        if (!image || image->empty()) return {-1, -1, -1};
        const auto* p = image->at(image->width / 2, image->height / 2);
        return {p[0], p[1], p[2]};
    }

    TempDir scratch;
    const fs::path root = scratch.path() / "project";
    pane::PageScreenshotEnv env;
    tools::ToolContext ctx;
};

// A page whose colour tells whether its address carried the query.
constexpr const char* k_query_page =
    "<html><body style='margin:0'><div id='b' style='width:100vw;height:100vh;background:#0000ff'></div>"
    "<h1>Query</h1><script>if (location.search === '?paint=red') "
    "document.getElementById('b').style.background = '#ff0000';</script></body></html>";

struct SizeCase {
    const char* name;
    json args;
    std::uint32_t width, height;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class RealScreenshotSizes : public RealScreenshot, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RealScreenshotSizes, PictureSizesAtTheClamps) {
    put_file(root / "index.html", k_query_page);
    auto shot = render(GetParam().args);
    ASSERT_TRUE(shot) << shot.error().long_form();
    EXPECT_EQ((*shot)["scope"], "page");
    EXPECT_EQ((*shot)["note"], pane::k_page_note);
    EXPECT_EQ((*shot)["width"], GetParam().width);
    EXPECT_EQ((*shot)["height"], GetParam().height);
    EXPECT_EQ((*shot)["bytes"], fs::file_size((*shot)["path"].get<std::string>()));
    EXPECT_EQ((*shot)["captured"], (root / "index.html").string());
    EXPECT_EQ(left_in_shots().size(), 1u) << "the profile folder stays behind";
}

INSTANTIATE_TEST_SUITE_P(Clamps, RealScreenshotSizes,
                         ::testing::Values(SizeCase{"Lowest", {{"width", 100}, {"height", 100}}, 320, 240},
                                           SizeCase{"Widest", {{"width", 5000}, {"height", 1}}, 3840, 240}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealScreenshot, AProjectFileWithAQuery) {
    put_file(root / "site" / "page.html", k_query_page);
    auto shot = render({{"url", "site/page.html?paint=red"}, {"width", 320},
                                                      {"height", 240}, {"label", "q/u e"}});
    ASSERT_TRUE(shot) << shot.error().long_form();
    EXPECT_EQ((*shot)["captured"], (root / "site" / "page.html").string() + "?paint=red");
    const std::string path = (*shot)["path"];
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("que-")) << path;
    EXPECT_EQ(middle_colour(path), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(RealScreenshot, WithoutAUrlThePageFoundInTheProject) {
    // No index.html: the page two folders down.
    put_file(root / "site" / "en" / "page.html", k_query_page);
    auto found = render({{"width", 320}, {"height", 240}});
    ASSERT_TRUE(found) << found.error().long_form();
    EXPECT_EQ((*found)["captured"], (root / "site" / "en" / "page.html").string());
    EXPECT_EQ(middle_colour((*found)["path"]), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(left_in_shots().size(), 1u);
}

TEST_F(RealScreenshot, AStopMidRenderEndsItWithNothingLeft) {
    // A page whose server never answers: the render waits on it for its whole budget.
    LocalHttpServer server;
    Gate asked;
    server.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        asked.open();
        server.release.wait(std::chrono::seconds(60));
        res.set_content("<p>late</p>", "text/html");
    });
    server.start();
    auto done = std::async(std::launch::async, [&] {
        return pane::tool_take_screenshot(env, ctx, {{"url", server.url("/slow")}, {"delayMs", 30000}});
    });
    ASSERT_TRUE(asked.wait(std::chrono::seconds(25))) << "the browser never asked for the page";
    // The browser leads its own group; the renderer that asked is one of its members.
    const auto browsers = live_processes_with("--screenshot=" + shots().string());
    ASSERT_FALSE(browsers.empty());
    const int group = std::stoi(stat_fields(browsers[0]).at(2));
    ASSERT_EQ(group, browsers[0]);
    ASSERT_GT(live_processes_in_group(group).size(), 1u);
    ctx.stop->raise();
    auto shot = done.get();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message(), pane::k_shot_cancelled_text);
    // The group's kill has been sent; its members end a moment later.
    EXPECT_TRUE(brind::testing::eventually([&] { return live_processes_in_group(group).empty(); }));
    EXPECT_TRUE(left_in_shots().empty());
}

TEST_F(RealScreenshot, WithoutABrowserOrAsRootTheRenderHasNoPicture) {
    put_file(root / "index.html", "<h1>Hi</h1>");
    env.find_browser = no_browser;
    EXPECT_EQ(pane::tool_take_screenshot(env, ctx, json::object()).error().message(), pane::k_no_browser_text);
    ctx.stop->raise();
    EXPECT_EQ(pane::tool_take_screenshot(env, ctx, json::object()).error().message(), pane::k_shot_cancelled_text);
    if (::geteuid() != 0) return;
    // Chromium started as root refuses to run at all: no picture, and no window to stand in.
    ctx.stop = runtime::make_cancel_token();
    env.find_browser = [] { return std::optional<fs::path>(k_chromium); };
    auto refused = pane::tool_take_screenshot(env, ctx, {{"label", "root"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("the headless browser produced no image at " +
                                                      shots().string() + "/root-"))
        << refused.error().message();
    EXPECT_TRUE(left_in_shots().empty());
}

// The real window: its page answers "inspect" and the pane stands in for a blank render.
class WindowScreenshot : public RealScreenshot {
protected:
    void SetUp() override {
        RealScreenshot::SetUp();
        if (IsSkipped()) return;
        // The page's answers to browser requests reach the program's own command; its other
        // calls (the close of any pane at its load among them) stay unanswered, as in the
        // other pane tests.
        f.builder.command_handler = [this](shell::Invocation&& call) {
            return call.name == "browser_result" && f.dispatcher && f.dispatcher->dispatch_invoke(std::move(call));
        };
        put_file(root / "flat.html", "<html><body style='background:#3366cc'></body></html>");
        serve_page(server, "/", "<html><head><title>live</title></head><body style='margin:0'>"
                                "<h1 style='color:#c00'>The live page</h1></body></html>");
        server.start();
    }
    // Runs `scenario` with the window's handle in the context and the pane's set-up in env.
    void in_window(const std::function<void()>& scenario) {
        f.run([&] {
            ctx.app = f.app.get();
            env.pane = pane::PaneToolEnv{f.env(), {}};
            scenario();
        });
    }

    PaneFixture f;
    LocalHttpServer server;
};

TEST_F(WindowScreenshot, AFlatRenderGivesWayToTheOpenPaneAndTheDesktopIsRefused) {
    in_window([&] {
        ASSERT_EQ(f.open(server.url("/"), 0, 0, 300, 200), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "live"));
        auto shot = render({{"url", "flat.html"}, {"width", 320}, {"height", 240}});
        ASSERT_TRUE(shot) << shot.error().long_form();
        EXPECT_EQ((*shot)["scope"], "browser-pane");
        EXPECT_EQ((*shot)["note"], pane::k_render_blank_note);
        EXPECT_EQ((*shot)["captured"], server.url("/"));
        // The flat render stays beside the pane's picture.
        EXPECT_EQ(left_in_shots().size(), 2u);

        // The desktop: preview-only without a capture or with full control off, then handed to
        // its capture.
        const json screen = {{"target", "screen"}};
        EXPECT_EQ(pane::tool_take_screenshot(env, ctx, screen).error().message(), pane::k_preview_only_text);
        bool ready = false;
        std::uint64_t asked_width = 0;
        env.full_control_ready = [&] { return ready; };
        env.capture_desktop = [&](const tools::ToolContext&, const json&, std::uint64_t width) -> Result<json> {
            asked_width = width;
            return json{{"scope", "desktop"}};
        };
        EXPECT_EQ(pane::tool_take_screenshot(env, ctx, screen).error().message(), pane::k_preview_only_text);
        ready = true;
        EXPECT_EQ(pane::tool_take_screenshot(env, ctx, screen), json({{"scope", "desktop"}}));
        EXPECT_EQ(asked_width, 1280u);
        ctx.app = nullptr;
        EXPECT_EQ(pane::tool_take_screenshot(env, ctx, screen).error().message(), pane::k_desktop_needs_app_text);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST_F(WindowScreenshot, WithThePaneClosedAFlatRenderIsDeletedAndARefusedOneFallsBack) {
    in_window([&] {
        auto flat = render({{"url", "flat.html"}, {"width", 320}, {"height", 240}});
        ASSERT_FALSE(flat);
        EXPECT_EQ(flat.error().message(), pane::k_flat_colour_text);
        EXPECT_TRUE(left_in_shots().empty());
        if (::geteuid() != 0) return;
        // Chromium refuses root: the pane's live page is the answer.
        ASSERT_EQ(f.open(server.url("/"), 0, 0, 300, 200), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "live"));
        env.find_browser = [] { return std::optional<fs::path>(k_chromium); };
        auto refused = pane::tool_take_screenshot(env, ctx, {{"url", "flat.html"}});
        ASSERT_TRUE(refused) << refused.error().long_form();
        EXPECT_EQ((*refused)["scope"], "browser-pane");
        EXPECT_EQ((*refused)["note"], pane::k_render_failed_note);
        EXPECT_EQ(left_in_shots().size(), 1u);
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
